#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 The Halvorne developers
# Figures of the desktop window under a virtual X server (Xvfb, Mesa's software renderer):
#   - frame time with 200 results listed (Threats, Scan and Dashboard views; median and 95th
#     percentile over 300 frames, from the toolkit's new frame to the swap and the GPU finish);
#   - idle cost: frames drawn and CPU time used by the real executable over 3 s without input;
#   - first frame: from the executable's start to its first frame on screen, three states: a
#     first start offline (no databases, no mirror answering), signatures not yet compiled (the
#     full-size realistic database, its compiled form removed) and a warm start;
#   - frames per second while a scan of /usr keeps both processors busy.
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

# Milliseconds from the start of the executable (with the environment given before it) to its
# first frame, as its snapshot tells; the window is closed after `settle` seconds.
first_frame() {
  local home=$1 settle=$2
  rm -f "$work/snap"
  local t0 t1
  t0=$(date +%s%N)
  HALVORNE_HOME="$home" HOME="$work/home" HALVORNE_UI_SNAPSHOT="$work/snap" HALVORNE_LOG=warn \
    HALVORNE_MIRRORS=http://127.0.0.1:9 ./build/release/halvorne &
  local pid=$!
  while ! grep -q '^frame ' "$work/snap" 2>/dev/null; do sleep 0.005; done
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000000))
  sleep "$settle"
  ./build/release/halvorne-xclose Halvorne
  wait "$pid" || true
}

real=$(ensure_real_database 1.0)
mkdir -p "$work/full/signatures"
cp "$real"/*.cvd "$work/full/signatures/"
echo "first frame, first start offline: $(first_frame "$work/fresh" 1) ms"
echo "first frame, signatures not yet compiled: $(first_frame "$work/full" 0) ms" \
  "(the compile goes on in the background)"
# The compile is done when the compiled form is in place.
while [ ! -f "$work/full/signatures/compiled-signatures.bin" ]; do
  HALVORNE_HOME="$work/full" HALVORNE_LOG=warn ./build/release/halvorne info >/dev/null
done
echo "first frame, warm: $(first_frame "$work/full" 0) ms"

# Frames while scanning: the path typed into the Scan view, the scan started, frames counted
# over 5 s of it.
item_centre() {  # KEY -> "x y" from the snapshot's item line
  awk -v k="$1" '$1 == "item" && $2 == k { printf "%d %d\n", ($4 + $6) / 2, ($5 + $7) / 2 }' \
    "$work/snap" | tail -1
}
click() {
  local at
  until at=$(item_centre "$1") && [ -n "$at" ]; do sleep 0.05; done
  # shellcheck disable=SC2086
  xdotool mousemove $at; sleep 0.2; xdotool mousedown 1; sleep 0.1; xdotool mouseup 1; sleep 0.3
}
rm -f "$work/snap"
HALVORNE_HOME="$work/full" HOME="$work/home" HALVORNE_UI_SNAPSHOT="$work/snap" HALVORNE_LOG=warn \
  ./build/release/halvorne &
pid=$!
until grep -q '^signatures ready' "$work/snap" 2>/dev/null; do sleep 0.05; done
click nav.Scan
click scan.path
xdotool type --delay 10 /usr
click scan.start
until grep -q '^scanning 1' "$work/snap"; do sleep 0.05; done
sleep 1
f0=$(head -1 "$work/snap" | cut -d' ' -f2)
sleep 5
f1=$(head -1 "$work/snap" | cut -d' ' -f2)
busy=$(grep -c '^scanning 1' "$work/snap" || true)
echo "while scanning /usr on both processors: $(((f1 - f0) / 5)) frames/s" \
  "(still scanning at the end: $busy)"
./build/release/halvorne-xclose Halvorne
wait "$pid" || true
