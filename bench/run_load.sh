#!/usr/bin/env bash
# Builds the release tree, writes the synthetic database of the given scale (once, kept under
# bench/data) and runs the load benchmark three times.
#   bench/run_load.sh [SCALE]      (default 1.0: the size of the public database)
set -euo pipefail
cd "$(dirname "$0")/.."
scale=${1:-1.0}
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
dir=bench/data/scale-$scale
if [ ! -f "$dir/main.cvd" ]; then
  echo "generating the synthetic database at scale $scale in $dir"
  ./build/release/halvorne-gen-db --out "$dir" --scale "$scale"
fi
for run in 1 2 3; do
  echo "== run $run"
  HALVORNE_LOG=${HALVORNE_LOG:-halvorne::db=debug} ./build/release/bench/load_bench "$dir"
done
