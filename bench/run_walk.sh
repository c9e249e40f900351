#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 The Halvorne developers
# Builds the release tree and runs the walk benchmark: collect_files over a tree of about
# 200,000 entries (written once under bench/data/work/tree) next to find in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
build_release
./build/release/bench/walk_bench bench/data/work
