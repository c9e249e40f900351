#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 The Halvorne developers
# Installs the dependencies, builds halvorne and shows it at work without any network: a
# throwaway data directory seeded with a small demo signature database, a scan of a few
# sample files (one clean, four detected) that quarantines the detections, and `info`.
set -euo pipefail
cd "$(dirname "$0")/.."

./tools/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null

demo=$(mktemp -d)
trap 'rm -rf "$demo"' EXIT
./build/release/halvorne-demo-db "$demo"
export HALVORNE_HOME="$demo/data"
halvorne=./build/release/halvorne

echo "\$ halvorne scan --quarantine $demo/samples"
"$halvorne" scan --quarantine "$demo/samples"
echo
echo "\$ ls $demo/samples    (the detected files are now in the vault)"
ls "$demo/samples"
echo
echo "\$ halvorne info"
"$halvorne" info
