#!/usr/bin/env bash
# Installs the dependencies, builds halvorne and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."

./tools/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null

./build/release/halvorne --help
