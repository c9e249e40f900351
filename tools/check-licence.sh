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
while IFS= read -r -d '' file; do
  head -n 3 "$file" | grep -q 'SPDX-License-Identifier: Apache-2.0' && continue
  echo "no licence line: $file" >&2
  bad=1
done < <(find src tests tools bench fuzz cmake data contrib docs .ci CMakeLists.txt \
  -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.in' -o -name '*.sh' -o -name '*.py' \
  -o -name '*.cmake' -o -name 'CMakeLists.txt' -o -name '*.bash' -o -name '*.service' \
  -o -name '*.socket' -o -name '*.timer' -o -name '*.desktop' -o -name '*.svg' \
  -o -name '*.xml' -o -name run \) -print0 2>/dev/null)
[ -s LICENSE ] || { echo "no LICENSE file" >&2; bad=1; }
exit $bad
