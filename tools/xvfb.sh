# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 The Halvorne developers
# Sourced by scripts that need a private virtual X server: start_xvfb LOG starts one on the
# first free display number from 90, exports DISPLAY and sets $xvfb_pid (the caller kills it).
start_xvfb() {
  local n=90
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
  Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp > "$1" 2>&1 &
  xvfb_pid=$!
  while [ ! -e "/tmp/.X11-unix/X$n" ]; do sleep 0.05; done
  export DISPLAY=":$n"
}
