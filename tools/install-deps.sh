#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 The Halvorne developers
# Installs every Debian package the build, the tests and the demo need. Idempotent: prints
# nothing and touches nothing when all of them are already there. Runs apt-get as root, or
# through sudo when started by another user.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config curl
  libgtest-dev libgmock-dev
  libfmt-dev libspdlog-dev libcli11-dev
  libsqlite3-dev libssl-dev libisal-dev libtbb-dev libtomlplusplus-dev libarchive-dev
  nlohmann-json3-dev
  clang-14 libclang-rt-14-dev
  libimgui-dev libglfw3-dev libgl-dev libgl1-mesa-dri fonts-dejavu-core libx11-dev
  xvfb xauth xdotool x11-utils time gcab libsystemd-dev dbus-daemon
  desktop-file-utils appstream bash-completion groff-base systemd
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: run as root or install sudo" >&2; exit 1; }
  as_root=(sudo)
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
