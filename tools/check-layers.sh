#!/usr/bin/env bash
# Fails when a source file includes a module of a layer above its own. The layers, lowest
# first: core < db < engine < {storage, dbupdate} < app < ui < main.
set -euo pipefail
src="${1:-$(dirname "$0")/../src}"
rank() {
  case "$1" in
    core) echo 0 ;; db) echo 1 ;; engine) echo 2 ;; storage | dbupdate) echo 3 ;;
    app) echo 4 ;; ui) echo 5 ;; main) echo 6 ;; *) echo -1 ;;
  esac
}
bad=0
while IFS= read -r line; do
  file=${line%%:*}
  layer=${file#"$src"/}
  layer=${layer%%/*}
  included=$(sed -E 's/.*#include "([a-z_]+)\/.*/\1/' <<<"$line")
  if [ "$(rank "$included")" -gt "$(rank "$layer")" ] ||
     { [ "$(rank "$included")" -eq "$(rank "$layer")" ] && [ "$included" != "$layer" ]; }; then
    echo "layering: ${file#"$src"/} includes $included/" >&2
    bad=1
  fi
done < <(grep -rHE '^#include "[a-z_]+/' "$src")
exit $bad
