#!/usr/bin/env bash
# Figures of the desktop window under a virtual X server (Xvfb, Mesa's software renderer):
#   - frame time with 200 results listed (Threats, Scan and Dashboard views; median and 95th
#     percentile over 300 frames, from the toolkit's new frame to the swap and the GPU finish);
#   - idle cost: frames drawn and CPU time used by the real executable over 3 s without input.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
build_release

xvfb-run -a -s '-screen 0 1280x800x24' ./build/release/bench/window_bench 300

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
./build/release/halvorne-demo-db "$work/demo" >/dev/null
mkdir -p "$work/home"
source tools/xvfb.sh
start_xvfb "$work/xvfb.log"
trap 'kill $xvfb_pid 2>/dev/null; rm -rf "$work"' EXIT

HALVORNE_HOME="$work/demo/data" HOME="$work/home" HALVORNE_UI_SNAPSHOT="$work/snap" \
  HALVORNE_LOG=warn ./build/release/halvorne &
pid=$!
sleep 2  # start-up and the first frames
f0=$(head -1 "$work/snap" | cut -d' ' -f2)
t0=$(awk '{print $14 + $15}' "/proc/$pid/stat")
sleep 3
f1=$(head -1 "$work/snap" | cut -d' ' -f2)
t1=$(awk '{print $14 + $15}' "/proc/$pid/stat")
echo "idle 3 s: $((f1 - f0)) frames, $((t1 - t0)) CPU ticks ($(getconf CLK_TCK) per second)"
./build/release/halvorne-xclose Halvorne
wait "$pid"
