#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 The Halvorne developers
# Fails when a source file includes a module of a layer above its own, or of another layer of
# the same rank. The layers, lowest first:
#   core < db < engine < sigset < {storage, dbupdate, daemon, guard} < app < ui < main
# Every include form counts: quotes or angle brackets, any spacing around the '#', paths
# relative to the including file ("../ui/x.hpp", "./x.hpp") and paths from the source root.
#   tools/check-layers.sh [SRC]        (default: the project's src/)
set -euo pipefail
src="${1:-$(dirname "$0")/../src}"
src=$(cd "$src" && pwd -P)
rank() {
  case "$1" in
    core) echo 0 ;; db) echo 1 ;; engine) echo 2 ;; sigset) echo 3 ;;
    storage | dbupdate | daemon | guard) echo 4 ;; app) echo 5 ;; ui) echo 6 ;; main) echo 7 ;; *) echo -1 ;;
  esac
}
# The path `$1` with "." and ".." pieces folded (no file system lookup).
fold() {
  local IFS=/ piece out=()
  for piece in $1; do
    case "$piece" in
      '' | .) ;;
      ..) [ ${#out[@]} -gt 0 ] && unset 'out[${#out[@]}-1]' ;;
      *) out+=("$piece") ;;
    esac
  done
  echo "${out[*]}"
}
bad=0
while IFS= read -r -d '' file; do
  rel=${file#"$src"/}
  layer=${rel%%/*}
  [ "$(rank "$layer")" -ge 0 ] || continue
  dir=$(dirname "$rel")
  lineno=0
  while IFS= read -r line || [ -n "$line" ]; do
    lineno=$((lineno + 1))
    [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*[\<\"]([^\>\"]+)[\>\"] ]] || continue
    target=${BASH_REMATCH[1]}
    # A quoted path is looked for beside the including file first; a path with a layer as its
    # first piece is from the source root.
    first=${target%%/*}
    if [[ $target == ./* || $target == ../* ]]; then
      resolved=$(fold "$dir/$target")
    elif [ "$first" != "$target" ] && [ "$(rank "$first")" -ge 0 ]; then
      resolved=$(fold "$target")
    elif [[ $line =~ \" ]] && [ -e "$src/$dir/$target" ]; then
      resolved=$(fold "$dir/$target")
    else
      continue  # a system or library header
    fi
    included=${resolved%%/*}
    [ "$included" != "$resolved" ] || continue
    r_inc=$(rank "$included")
    r_own=$(rank "$layer")
    [ "$r_inc" -ge 0 ] || continue
    if [ "$r_inc" -gt "$r_own" ] || { [ "$r_inc" -eq "$r_own" ] && [ "$included" != "$layer" ]; }; then
      echo "layering: $rel:$lineno includes $included/ ($target)" >&2
      bad=1
    fi
  done <"$file"
done < <(find "$src" -type f \( -name '*.hpp' -o -name '*.cpp' -o -name '*.h' -o -name '*.cc' \) -print0)
exit $bad
