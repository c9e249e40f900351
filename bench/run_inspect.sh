#!/usr/bin/env bash
# Builds the release tree, makes sure the synthetic database of the given scale exists and runs
# the inspection benchmark: load with matchers, a ~1.2 GiB mixed corpus (ELF binaries and
# libraries and text from /usr, synthetic PE files with planted detections, written once
# under bench/data/work) and 10,000 small files, each next to its read + MD5 + SHA-256 floor.
#   bench/run_inspect.sh [SCALE] [CORPUS_MIB]
set -euo pipefail
cd "$(dirname "$0")/.."
scale=${1:-1.0}
corpus=${2:-1200}
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
dir=bench/data/scale-$scale
if [ ! -f "$dir/main.cvd" ]; then
  echo "generating the synthetic database at scale $scale in $dir"
  ./build/release/halvorne-gen-db --out "$dir" --scale "$scale"
fi
./build/release/bench/inspect_bench "$dir" bench/data/work "$corpus"
