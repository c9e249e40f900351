#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 The Halvorne developers
# Builds and tests the way a distribution package does: a plain Release configuration (no
# preset, so no warnings-as-errors), an installation into a staging root (DESTDIR) whose every
# file is validated with the distribution's checkers, then the whole suite as an unprivileged
# user with no home directory and no network (a private network namespace). Tests that need
# root or a loopback server say why they skip. Run as root (for the namespace and the user
# switch).
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || { echo "test-package: run as root" >&2; exit 1; }
./tools/install-deps.sh
build=build/package
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build"
stage="$build/staging"
rm -rf "$stage"
DESTDIR="$PWD/$stage" cmake --install "$build" --prefix /usr >/dev/null
./tools/validate-install.sh "$stage/usr"
chmod -R a+rwX "$build"   # the unprivileged user writes test results and install roots there
cd "$build"
unshare --net -- setpriv --reuid=nobody --regid=nogroup --clear-groups \
  env -i PATH=/usr/bin:/bin ctest -j2 --output-on-failure
