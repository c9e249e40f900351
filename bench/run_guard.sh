#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 The Halvorne developers
# Real-time protection's costs with the database cut from real files (scale $1, default 1.0):
# in a private mount namespace, on a tmpfs, open()+close() with and without `guard --block`,
# unpacking a tarball of about $2 MiB of real files (default 1024), close-to-detection latency
# and the idle guard's private memory. Run as root.
#   sudo bash bench/run_guard.sh [SCALE] [TAR_MIB]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
build_release
db=$(ensure_real_database "${1:-1.0}")
home=bench/data/guard-home
link_database_home "$home" "$db"
tarball=bench/data/guard-tree.tar
if [ ! -f "$tarball" ]; then
  # Real files up to the size asked for: documentation, headers and Python's library.
  find /usr/share/doc /usr/include /usr/lib/python3* -type f -size -8M -printf '%s\t%p\n' 2>/dev/null |
    awk -F'\t' -v max=$(( ${2:-1024} * 1048576 )) '{ t += $1; if (t > max) exit; print $2 }' \
    >bench/data/guard-tree.list
  tar -cf "$tarball" --files-from=bench/data/guard-tree.list 2>/dev/null || true
fi
echo "tarball: $(du -h "$tarball" | cut -f1), $(tar -tf "$tarball" | grep -vc '/$') files"
unshare -m --propagation private bash -c '
  mkdir -p /tmp/halvorne-guard-bench && mount -t tmpfs -o size=3g none /tmp/halvorne-guard-bench
  ./build/release/bench/guard_bench ./build/release/halvorne "$1" /tmp/halvorne-guard-bench "$2"
' sh "$(realpath "$home")" "$(realpath "$tarball")"
