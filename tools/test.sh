#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 The Halvorne developers
# Installs the dependencies, builds the optimised, the ASan + UBSan and the TSan builds, runs
# the whole test suite under ASan + UBSan and optimised, and the tests of threaded code under
# TSan, smoke-runs the fuzz targets, cross-builds the engine for arm64 and runs its portable
# tests under qemu-user, and ends with CTest's summary of the optimised run.
set -euo pipefail
cd "$(dirname "$0")/.."

./tools/install-deps.sh

# Tests of code that runs threads, also run under ThreadSanitizer. The scan driver's tests are
# not among them: Debian's oneTBB is not built with ThreadSanitizer, so the pool's own
# synchronisation is invisible to it and every parallel_for reports races inside TBB. The
# inspection that the pool runs is checked on plain threads (InspectThreads).
threaded='GzipReader|LoadDatabases|CompiledSetTest.TwoLoadsSaveTheSameBytes|CompiledSetTest.AChanged|NamePool|SyntheticDatabase|InspectThreads|StoreThreads|VaultUnderAttack|ChannelThreads|ScanJob\.|Controller\.|Serve\.|Daemon|Guard\.'

for preset in asan tsan release; do
  echo "== $preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
echo "== asan tests"
ctest --preset asan -j2 || status=1
echo "== tsan tests (threaded code)"
ctest --preset tsan -j2 -R "$threaded" || status=1
echo "== fuzz smoke (every target, 3000 inputs from a fixed seed after the seed corpora)"
FUZZ_RUNS=3000 fuzz/run.sh || status=1
echo "== arm64 cross build, portable tests under qemu-user"
./tools/test-arm64.sh || status=1
echo "== release tests"
ctest --preset release -j2 || status=1
exit $status
