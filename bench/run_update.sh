#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 The Halvorne developers
# update-db against a local mirror (a loopback server that honours ranges) holding the
# real-file database of scale $1 (default 1.0): a first update that downloads every file,
# then one with nothing changed. Prints wall time, peak RSS, the requests and the bytes the
# server sent for each.
#   bash bench/run_update.sh [SCALE]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
build_release
db=$(ensure_real_database "${1:-1.0}")
work=$(mktemp -d)
trap 'kill $server 2>/dev/null || true; rm -rf "$work"' EXIT
python3 - "$db" "$work/port" "$work/log" <<'PY' &
import http.server, os, re, sys
root, port_file, log = sys.argv[1:]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        path = os.path.join(root, os.path.basename(self.path))
        if not os.path.isfile(path):
            self.send_error(404); return
        size = os.path.getsize(path)
        first, last, status = 0, size - 1, 200
        m = re.match(r"bytes=(\d+)-(\d+)", self.headers.get("Range", ""))
        if m:
            first, last, status = int(m[1]), min(int(m[2]), size - 1), 206
        self.send_response(status)
        if status == 206:
            self.send_header("Content-Range", f"bytes {first}-{last}/{size}")
        self.send_header("Content-Length", str(last - first + 1))
        self.end_headers()
        with open(path, "rb") as f:
            f.seek(first)
            left = last - first + 1
            while left:
                chunk = f.read(min(left, 1 << 20))
                self.wfile.write(chunk)
                left -= len(chunk)
        with open(log, "a") as f:
            f.write(f"{last - first + 1}\n")
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
open(port_file, "w").write(str(server.server_port))
server.serve_forever()
PY
server=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
mirror="http://127.0.0.1:$(cat "$work/port")"
echo "database: $db ($(du -sh "$db" | cut -f1) in $(ls "$db"/*.cvd | wc -l) files)"
for run in "first update" "nothing changed"; do
  : >"$work/log"
  /usr/bin/time -f "%e %M" -o "$work/time" env HALVORNE_HOME="$work/home" \
    HALVORNE_MIRRORS="$mirror" ./build/release/halvorne update-db >"$work/out" 2>&1 || true
  read -r secs kib < <(tail -n 1 "$work/time")  # after "Command exited with ..." when it failed
  echo "$run: ${secs} s wall, peak RSS $((kib / 1024)) MiB, $(wc -l <"$work/log") requests," \
    "$(awk '{s += $1} END {print s + 0}' "$work/log") bytes sent"
  sed -n 's/^  /    /p' "$work/out"
done
