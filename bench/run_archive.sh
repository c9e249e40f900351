#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 The Halvorne developers
# Builds the release tree, makes sure the database cut from real files exists and runs the
# archive benchmark: about 1 GiB of zip, tar.gz and 7z archives of this machine's files
# (written once under bench/data/work/archives; a few minutes the first time) inspected member
# by member next to the unpack + MD5 + SHA-256 floor, then bombs.
#   bench/run_archive.sh [SCALE] [COMPRESSED_MIB]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
scale=${1:-1.0}
size=${2:-1024}
build_release
real=$(ensure_real_database "$scale")
./build/release/bench/archive_bench "$real" bench/data/work "$size"
