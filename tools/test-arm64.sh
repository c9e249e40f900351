#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 The Halvorne developers
# Cross-builds the engine and its portable tests for arm64 with Debian's cross compiler and
# runs them under qemu-user: every vector path's scalar twin, on a processor without the x86
# vectors. Installs what it needs (the arm64 libraries through multiarch). Run as root or
# with sudo.
#   tools/test-arm64.sh
set -euo pipefail
cd "$(dirname "$0")/.."

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "test-arm64: run as root or install sudo" >&2; exit 1; }
  as_root=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
packages=(g++-aarch64-linux-gnu qemu-user-static libfmt-dev:arm64 libspdlog-dev:arm64
  libssl-dev:arm64 libtbb-dev:arm64 libarchive-dev:arm64 libgtest-dev:arm64)
missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  dpkg --print-foreign-architectures | grep -qx arm64 || "${as_root[@]}" dpkg --add-architecture arm64
  "${as_root[@]}" apt-get update -qq
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

build=build/arm64
deps="$PWD/$build-deps"
# ISA-L's arm64 packages cannot be installed beside the machine's own (they are not
# multiarch): they are unpacked into a private folder instead, with a pkg-config file, and
# the folder is one more root that the cross build's library look-ups search.
if [ ! -e "$deps/usr/lib/aarch64-linux-gnu/libisal.so" ]; then
  rm -rf "$deps" && mkdir -p "$deps/debs" && chmod 777 "$deps/debs"
  (cd "$deps/debs" && apt-get download -qq libisal2:arm64 libisal-dev:arm64 2>/dev/null)
  for deb in "$deps"/debs/*.deb; do dpkg-deb -x "$deb" "$deps"; done
fi
mkdir -p "$deps/pkgconfig"
cat >"$deps/pkgconfig/libisal.pc" <<PC
libdir=/usr/lib/aarch64-linux-gnu
includedir=$deps/usr/include
Name: libisal
Description: ISA-L for arm64, unpacked for the cross build
Version: 2.30.0
Libs: -L\${libdir} -lisal
Cflags: -I\${includedir}
PC

export PKG_CONFIG_PATH="$deps/pkgconfig"
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
  -DHALVORNE_CROSS_EXTRA_ROOT="$deps" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
  -DHALVORNE_ENGINE_ONLY=ON -DHALVORNE_BUILD_BENCH=OFF -DHALVORNE_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build"
readelf -h "$build/tests/portable/portable_tests" | grep -q 'AArch64' ||
  { echo "test-arm64: the test program is not an arm64 program" >&2; exit 1; }
ctest --test-dir "$build" -j"$(nproc)" --output-on-failure
