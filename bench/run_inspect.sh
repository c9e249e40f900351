#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 The Halvorne developers
# Builds the release tree, makes sure the synthetic database of the given scale exists and runs
# the inspection benchmark: load with matchers, a ~1.2 GiB mixed corpus (ELF binaries and
# libraries and text from /usr, synthetic PE files with planted detections, written once
# under bench/data/work) and 10,000 small files, each next to its read + MD5 + SHA-256 floor;
# once with the database of random patterns, once with the one cut from real files.
#   bench/run_inspect.sh [SCALE] [CORPUS_MIB]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
scale=${1:-1.0}
corpus=${2:-1200}
build_release
dir=$(ensure_database "$scale")
real=$(ensure_real_database "$scale")
echo "== database of random patterns ($dir)"
./build/release/bench/inspect_bench "$dir" bench/data/work "$corpus"
echo "== database cut from real files ($real)"
./build/release/bench/inspect_bench "$real" bench/data/work "$corpus"
