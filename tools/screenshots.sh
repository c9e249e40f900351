#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 The Halvorne developers
# Takes the README's screenshots of the real window under a private X server: the dashboard
# before and after a scan of the demo samples, and each view. Writes docs/*.png.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v import >/dev/null && [ -x /usr/bin/convert ] ||
  { echo "screenshots: needs ImageMagick (apt-get install imagemagick)" >&2; exit 1; }
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
bin=$PWD/build/release
out=$PWD/docs
mkdir -p "$out"
work=$(mktemp -d)
"$bin/halvorne-demo-db" "$work/demo" >/dev/null
# A mail attachment: the test file inside a folder of a zip, found as a member.
python3 -c 'import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.write(sys.argv[2], "scans/test-file.com")' \
  "$work/demo/samples/attachment.zip" "$work/demo/samples/test-file.com"
mkdir -p "$work/home"

source tools/xvfb.sh
start_xvfb "$work/xvfb.log"
trap 'kill $xvfb_pid 2>/dev/null || true; [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"' EXIT

HALVORNE_HOME="$work/demo/data" HOME="$work/home" HALVORNE_UI_SNAPSHOT="$work/snap" \
  HALVORNE_LOG=warn "$bin/halvorne" &
app=$!

wait_for() {  # a snapshot line matching the pattern
  for _ in $(seq 400); do
    grep -qE "$1" "$work/snap" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "screenshots: waited in vain for: $1" >&2
  exit 1
}
click() {  # the centre of an item, as a hand clicks it
  wait_for "^item $1 "
  read -r x0 y0 x1 y1 < <(grep -E "^item $1 " "$work/snap" | head -1 | cut -d' ' -f4-7)
  xdotool mousemove $(((x0 + x1) / 2)) $(((y0 + y1) / 2))
  sleep 0.15
  xdotool mousedown 1
  sleep 0.1
  xdotool mouseup 1
  sleep 0.3
}
shot() {
  sleep 0.5
  import -window root "$work/shot.png"
  /usr/bin/convert "$work/shot.png" -crop 1180x760+0+0 +repage "$out/$1.png"
  echo "wrote docs/$1.png"
}

wait_for '^item tile.custom '
xdotool mousemove 1250 790  # out of the way
shot dashboard
click tile.custom
click scan.path
xdotool type --delay 10 "$work/demo/samples"
click scan.start
wait_for '^status Scan complete'
xdotool mousemove 1250 790
shot scan
click nav.Dashboard
xdotool mousemove 1250 790
shot dashboard-detections
click nav.Threats
xdotool mousemove 1250 790
shot threats
click card.0.ignore
wait_for '^item ignore.confirm '
xdotool mousemove 1250 790
shot ignore
click ignore.confirm
click threats.quarantine_all
click nav.Quarantine
xdotool mousemove 1250 790
shot quarantine
click nav.History
xdotool mousemove 1250 790
shot history
click nav.Settings
xdotool mousemove 1250 790
shot settings
# Results listed while the scan still runs: detected files next to large clean ones.
mkdir -p "$work/tree"
for i in $(seq 1 30); do printf '# HALVORNE-DEMO-DROPPER\n' > "$work/tree/drop-$i.sh"; done
for i in $(seq 1 10); do truncate -s 100M "$work/tree/big-$i.bin"; done
click nav.Scan
click scan.path
xdotool keydown ctrl; sleep 0.1; xdotool key a; sleep 0.1; xdotool keyup ctrl  # select all
xdotool type --delay 10 "$work/tree"
click scan.start
wait_for '^text card\.0\.name '
xdotool mousemove 1250 790
shot scan-running
# The folder chooser, gone through with the keyboard: the focus ring on a folder.
wait_for '^status Scan complete'
click scan.browse
wait_for '^item chooser.choose '
click chooser.up
for _ in 1 2 3; do xdotool key Tab; sleep 0.1; done
xdotool mousemove 1250 790
shot chooser
xdotool key Escape
"$bin/halvorne-xclose" Halvorne
wait "$app"

# A first start without databases and without a network.
rm -f "$work/snap"
HALVORNE_HOME="$work/fresh" HOME="$work/home" HALVORNE_UI_SNAPSHOT="$work/snap" \
  HALVORNE_MIRRORS=http://127.0.0.1:9 HALVORNE_LOG=error "$bin/halvorne" &
app=$!
wait_for '^signatures missing'
xdotool mousemove 1250 790
shot first-start-offline
"$bin/halvorne-xclose" Halvorne
wait "$app"
