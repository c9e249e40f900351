Sub AutoOpen()
  Shell("calc.exe")
End Sub
