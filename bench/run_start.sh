#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 The Halvorne developers
# Start-up of the real program on a full-scale database: a cold start (no compiled form: load
# the CVD files, then write the compiled form), then warm starts (the compiled form mapped),
# each as `halvorne info` and as a one-file scan; wall time and peak RSS of the whole process.
# Prints the compiled form's size next to the CVD files'.
#   bench/run_start.sh [real|random] [SCALE]     (default: real 1.0)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
kind=${1:-real}
scale=${2:-1.0}
build_release
if [ "$kind" = real ]; then dir=$(ensure_real_database "$scale"); else dir=$(ensure_database "$scale"); fi
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/signatures"
ln -s "$PWD/$dir"/*.cvd "$home/signatures/"
exe=./build/release/halvorne
measure() {  # label, then the command
  local label=$1
  shift
  /usr/bin/time -f "$label: %e s wall, %M KiB peak" env HALVORNE_HOME="$home" "$@" 2>&1 >/dev/null |
    grep -E '^[a-z].*: .* s wall' || true
}
for run in 1 2 3; do
  echo "== run $run ($kind database, scale $scale)"
  rm -f "$home"/signatures/compiled-signatures*
  measure "cold info" "$exe" info
  measure "warm info" "$exe" info
  measure "warm info" "$exe" info
  measure "warm one-file scan" "$exe" scan /etc/hostname
  rm -f "$home"/signatures/compiled-signatures*
  measure "cold one-file scan" "$exe" scan /etc/hostname
done
cvd=$(du -cbL "$home"/signatures/*.cvd | tail -1 | cut -f1)
compiled=$(du -cb "$home"/signatures/compiled-signatures* | tail -1 | cut -f1)
echo "CVD files: $((cvd / 1048576)) MiB; compiled form: $((compiled / 1048576)) MiB"
