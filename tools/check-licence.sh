#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 The Halvorne developers
# Fails when a source, build or installed file of the project lacks its licence line
# (SPDX-License-Identifier: Apache-2.0) among its first three lines, naming each such file.
#   tools/check-licence.sh [ROOT]        (default: the project's checkout)
set -euo pipefail
root="${1:-$(dirname "$0")/..}"
cd "$root"
bad=0
# The project's own files: what git tracks or would track here (never a build's or a fuzz
# run's output); outside a checkout (a source tarball), the tree less those outputs.
list_files() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard
  else
    find . \( -path ./build -o -path './build*' -o -path ./fuzz/work -o -path ./fuzz/out \
      -o -path ./bench/data -o -path ./.git \) -prune -o -type f -print0 | sed -z 's|^\./||'
  fi
}
is_source() {
  case "$1" in
    src/* | tests/* | tools/* | bench/* | fuzz/* | cmake/* | data/* | contrib/* | docs/* | .ci/* | CMakeLists.txt) ;;
    *) return 1 ;;
  esac
  case "${1##*/}" in
    *.cpp | *.hpp | *.in | *.sh | *.py | *.cmake | CMakeLists.txt | *.bash | *.service | \
      *.socket | *.timer | *.desktop | *.svg | *.xml | run) return 0 ;;
  esac
  return 1
}
while IFS= read -r -d '' file; do
  is_source "$file" || continue
  [ -f "$file" ] || continue  # deleted in the working tree
  head -n 3 "$file" | grep -q 'SPDX-License-Identifier: Apache-2.0' && continue
  echo "no licence line: $file" >&2
  bad=1
done < <(list_files)
[ -s LICENSE ] || { echo "no LICENSE file" >&2; bad=1; }
exit $bad
