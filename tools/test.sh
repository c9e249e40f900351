#!/usr/bin/env bash
# Installs the dependencies, builds the optimised and the sanitizer (ASan + UBSan) builds and
# runs the whole test suite under both. Ends with CTest's summary of the last run.
set -euo pipefail
cd "$(dirname "$0")/.."

./tools/install-deps.sh

for preset in asan release; do
  echo "== $preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for preset in asan release; do
  echo "== $preset tests"
  ctest --preset "$preset" -j2 || status=1
done
exit $status
