#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 The Halvorne developers
# Builds the release tree, writes the synthetic database of the given scale (once, kept under
# bench/data) and runs the load benchmark three times.
#   bench/run_load.sh [SCALE]      (default 1.0: the size of the public database)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
scale=${1:-1.0}
build_release
dir=$(ensure_database "$scale")
for run in 1 2 3; do
  echo "== run $run"
  HALVORNE_LOG=${HALVORNE_LOG:-halvorne::db=debug} ./build/release/bench/load_bench "$dir"
done
