#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 The Halvorne developers
# End-to-end figures of the console program with the full-scale synthetic database:
#   - `halvorne info` (load only): wall time and peak RSS;
#   - `halvorne scan` of the mixed corpus of the inspection benchmark (its PE samples and the
#     /usr trees it draws from): wall time, peak RSS and the scan-phase throughput from the
#     report, next to a hashing floor (MD5 + SHA-256 of the same files with coreutils, two
#     processes at a time);
#   - `halvorne scan` of one small file: the time a user waits for a one-file check.
# Run bench/run_inspect.sh once first (it writes the PE samples).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
scale=${1:-1.0}
build_release
db=$(ensure_database "$scale")
home=bench/data/e2e-home
mkdir -p "$home/signatures"
for f in "$db"/*.cvd; do ln -sf "$(realpath "$f")" "$home/signatures/$(basename "$f")"; done
export HALVORNE_HOME=$home HALVORNE_LOG=warn
halvorne=./build/release/halvorne
dirs=(bench/data/work/pe /usr/bin /usr/lib/x86_64-linux-gnu /usr/libexec /usr/include /usr/share/doc)

measure() {  # prints "wall_s peak_mib" of a command, its output to $out
  /usr/bin/time -f "%e %M" -o /tmp/halvorne-e2e-time "$@" > /tmp/halvorne-e2e-out 2>/dev/null || true
  read -r wall rss < /tmp/halvorne-e2e-time
  echo "$wall $((rss / 1024))"
}

"$halvorne" info > /dev/null  # warm the page cache
read -r info_wall info_rss < <(measure "$halvorne" info)
echo "info (load only)      ${info_wall} s, peak RSS ${info_rss} MiB"

find "${dirs[@]}" -type f -size -512M -print0 2>/dev/null | xargs -0 cat > /dev/null 2>&1 || true
read -r scan_wall scan_rss < <(measure "$halvorne" scan "${dirs[@]}")
phase=$(grep -oE 'Scan complete in [0-9.]+' /tmp/halvorne-e2e-out | grep -oE '[0-9.]+$')
bytes_line=$(grep 'data scanned' /tmp/halvorne-e2e-out)
rate=$(grep -oE 'throughput +[0-9.]+' /tmp/halvorne-e2e-out | grep -oE '[0-9.]+$')
echo "scan                  ${scan_wall} s, peak RSS ${scan_rss} MiB; scan phase ${phase} s at ${rate} MB/s (${bytes_line## })"

start=$(date +%s.%N)
find "${dirs[@]}" -type f -size -512M -print0 2>/dev/null | xargs -0 -P2 -n 256 sh -c 'md5sum "$@" >/dev/null 2>&1; sha256sum "$@" >/dev/null 2>&1' sh || true
end=$(date +%s.%N)
floor=$(echo "$end - $start" | bc)
echo "hashing floor         ${floor} s for the same files (coreutils md5sum + sha256sum, 2 processes)"
echo "scan phase vs floor   $(echo "scale=0; 100 * $floor / $phase" | bc)%"

echo hello > /tmp/halvorne-one-file.txt
read -r one_wall one_rss < <(measure "$halvorne" scan /tmp/halvorne-one-file.txt)
echo "scan of one file      ${one_wall} s, peak RSS ${one_rss} MiB"
