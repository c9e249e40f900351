#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 The Halvorne developers
# The regression guard of where users wait, in one run, on the full-size realistic database
# (bench/data/real-1.0) and this machine's real files; each figure is a range over RUNS runs
# (default 5), and every target is checked at the end:
#   1. the start after only the daily file changed (its part compiled again)  <= 1.0 s
#   2. a cold start (nothing compiled yet)                                      <= 3.0 s, <= 400 MiB
#   3. a whole scan against the read + MD5 + SHA-256 floor, in turns (median)  >= 1.1
#   4. the compiled form's size against the CVD files'                        <= 1.0
# Warm starts are printed beside them. Exits 1 when a target fails, naming it.
#   bench/run_targets.sh            (RUNS=N for another number of runs)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
runs=${RUNS:-5}
build_release
db=$(ensure_real_database 1.0)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
home=$work/home
link_database_home "$home" "$db"
sigs=$home/signatures
exe=./build/release/halvorne
floor=./build/release/bench/hash_floor
corpus=(/usr/bin /usr/lib/x86_64-linux-gnu /usr/libexec /usr/include /usr/share/doc)
export HALVORNE_HOME=$home HALVORNE_LOG=warn

measure() {  # prints "wall_s peak_mib" of a command
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>"$work/err" || true
  read -r wall rss <"$work/time"
  echo "$wall $((rss / 1024))"
}
# min, median and max of the numbers on standard input
stats() { sort -g | awk '{v[NR]=$1} END {printf "%s %s %s\n", v[1], v[int((NR+1)/2)], v[NR]}'; }
# A new daily file: the same bytes under a new inode and time, as an update leaves it.
new_daily() {
  cp "$(realpath "$db/daily.cvd")" "$sigs/.daily.new"
  mv -f "$sigs/.daily.new" "$sigs/daily.cvd"
}

cold_t=() cold_m=() daily_t=() daily_m=() warm_t=() warm_m=() one_t=() one_m=()
echo hello >"$work/one-file.txt"
for ((run = 1; run <= runs; run++)); do
  rm -f "$sigs"/compiled-signatures*
  read -r t m < <(measure "$exe" info); cold_t+=("$t"); cold_m+=("$m")
  read -r t m < <(measure "$exe" info); warm_t+=("$t"); warm_m+=("$m")
  new_daily
  read -r t m < <(measure "$exe" info); daily_t+=("$t"); daily_m+=("$m")
  read -r t m < <(measure "$exe" scan "$work/one-file.txt"); one_t+=("$t"); one_m+=("$m")
done
range() { printf '%s\n' "$@" | stats; }
read -r cold_lo cold_mid cold_hi < <(range "${cold_t[@]}")
read -r coldm_lo coldm_mid coldm_hi < <(range "${cold_m[@]}")
read -r daily_lo daily_mid daily_hi < <(range "${daily_t[@]}")
read -r dailym_lo _ dailym_hi < <(range "${daily_m[@]}")
read -r warm_lo _ warm_hi < <(range "${warm_t[@]}")
read -r warmm_lo _ warmm_hi < <(range "${warm_m[@]}")
read -r one_lo _ one_hi < <(range "${one_t[@]}")
read -r onem_lo _ onem_hi < <(range "${one_m[@]}")
echo "cold start (info)            ${cold_lo}-${cold_hi} s (median ${cold_mid}), peak ${coldm_lo}-${coldm_hi} MiB"
echo "after a daily update (info)  ${daily_lo}-${daily_hi} s (median ${daily_mid}), peak ${dailym_lo}-${dailym_hi} MiB"
echo "warm start (info)            ${warm_lo}-${warm_hi} s, peak ${warmm_lo}-${warmm_hi} MiB"
echo "warm one-file scan           ${one_lo}-${one_hi} s, peak ${onem_lo}-${onem_hi} MiB"

# The whole scan and the floor in turns, after a pass that fills the page cache.
"$floor" "${corpus[@]}" >/dev/null
ratios=()
for ((run = 1; run <= runs; run++)); do
  read -r files bytes floor_s < <("$floor" "${corpus[@]}")
  read -r scan_s scan_m < <(measure "$exe" scan "${corpus[@]}")
  ratios+=("$(echo "scale=3; $floor_s / $scan_s" | bc)")
  echo "  turn $run: floor ${floor_s} s, scan ${scan_s} s (peak ${scan_m} MiB), $files files, $((bytes / 1048576)) MiB"
done
read -r ratio_lo ratio_mid ratio_hi < <(range "${ratios[@]}")
echo "whole scan / floor           ${ratio_lo}-${ratio_hi} (median ${ratio_mid}); above 1 the scan is faster"

cvd=$(du -cbL "$sigs"/*.cvd | tail -1 | cut -f1)
compiled=$(du -cb "$sigs"/compiled-signatures* | tail -1 | cut -f1)
size_ratio=$(echo "scale=3; $compiled / $cvd" | bc)
echo "compiled form                $((compiled / 1048576)) MiB next to $((cvd / 1048576)) MiB of CVD files: ${size_ratio}"

failed=0
check() {  # name, then a bc condition that holds when the target is met
  if [ "$(echo "$2" | bc)" = 1 ]; then echo "PASS  $1"; else echo "FAIL  $1"; failed=1; fi
}
echo
check "start after a daily update <= 1.0 s (median ${daily_mid} s)" "$daily_mid <= 1.0"
check "cold start <= 3.0 s (median ${cold_mid} s)" "$cold_mid <= 3.0"
check "cold start <= 400 MiB (highest ${coldm_hi} MiB)" "$coldm_hi <= 400"
check "whole scan >= 1.1 of the floor (median ${ratio_mid})" "$ratio_mid >= 1.1"
check "compiled form <= the CVD files (${size_ratio})" "$size_ratio <= 1.0"
exit $failed
