#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 The Halvorne developers
# The scanning daemon with the database cut from real files (scale $1, default 1.0): its
# start with the compiled set present, INSTREAM of a corpus of this machine's files ($2 MiB,
# default 1024) from $3 clients (default 8) against the same files inspected in process, the
# latency of small files, and a second instance's private memory. Prints which target fails.
#   bash bench/run_serve.sh [SCALE] [CORPUS_MIB] [CLIENTS]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
build_release
db=$(ensure_real_database "${1:-1.0}")
home=bench/data/serve-home
link_database_home "$home" "$db"
# The compiled form is made once, before anything is measured.
HALVORNE_HOME=$home HALVORNE_LOG=warn ./build/release/halvorne info >/dev/null
./build/release/bench/serve_bench ./build/release/halvorne "$home" "${2:-1024}" "${3:-8}" \
  /usr/bin /usr/lib/x86_64-linux-gnu /usr/libexec /usr/include /usr/share/doc
