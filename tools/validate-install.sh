#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 The Halvorne developers
# Validates an installation staged under PREFIX (DESTDIR + prefix) with the distribution's
# own checkers: the desktop entry, the software-centre entry, the manual page, the bash
# completion (that it loads and completes), the icon and the systemd units.
# Prints what it checks; fails naming the first file that does not pass.
#   tools/validate-install.sh PREFIX
set -euo pipefail
prefix=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
fail() { echo "validate-install: $*" >&2; exit 1; }
need() { command -v "$1" >/dev/null || fail "$1 is not installed (package $2)"; }
need desktop-file-validate desktop-file-utils
need appstreamcli appstream
need groff groff-base
need systemd-analyze systemd

share="$prefix/share"
exe="$prefix/bin/halvorne"
[ -x "$exe" ] || fail "no program at $exe"

echo "desktop entry"
out=$(desktop-file-validate "$share/applications/halvorne.desktop" 2>&1) || fail "$out"
[ -z "$out" ] || fail "$out"

echo "software-centre entry"
appstreamcli validate --no-net "$share/metainfo/org.halvorne.Halvorne.metainfo.xml" >/dev/null ||
  fail "$(appstreamcli validate --no-net "$share/metainfo/org.halvorne.Halvorne.metainfo.xml")"

echo "manual page"
man_page="$share/man/man1/halvorne.1"
grep -q '@[A-Z_]*@' "$man_page" && fail "$man_page has placeholders left"
out=$(groff -man -ww -z "$man_page" 2>&1) || fail "$out"
[ -z "$out" ] || fail "$man_page: $out"

echo "icon"
grep -q '<svg' "$share/icons/hicolor/scalable/apps/halvorne.svg" || fail "the icon is not an SVG"

echo "bash completion"
completion="$share/bash-completion/completions/halvorne"
bash -n "$completion" || fail "$completion does not parse"
framework=/usr/share/bash-completion/bash_completion
[ -r "$framework" ] || fail "bash-completion is not installed (package bash-completion)"
completes() {  # the words offered after the command line "$@" (the last word being typed)
  bash -c '. "$0" && . "$1" && shift && COMP_WORDS=("$@") && COMP_CWORD=$(($# - 1)) &&
    COMP_LINE="$*" && COMP_POINT=${#COMP_LINE} && _halvorne && printf "%s\n" "${COMPREPLY[@]}"' \
    "$framework" "$completion" "$@" 2>/dev/null | sort | tr '\n' ' '
}
[ "$(completes "$exe" q)" = "quarantine " ] || fail "completion: halvorne q -> $(completes "$exe" q)"
[ "$(completes "$exe" quarantine empty --)" = "--help --yes " ] ||
  fail "completion: quarantine empty -- -> $(completes "$exe" quarantine empty --)"
[ "$(completes "$exe" scan --fo)" = "--format " ] || fail "completion: scan --fo"
[ "$(completes "$exe" serve --so)" = "--socket --socket-mode " ] || fail "completion: serve --so"
# Entry ids come from the program's own list; a stand-in prints one in the list's format.
stub=$(mktemp -d)
printf '#!/bin/sh\nprintf "12  Evil.Pattern-1\\n      path      /x\\n\\n7  Other\\n"\n' >"$stub/halvorne"
chmod +x "$stub/halvorne"
ids=$(completes "$stub/halvorne" quarantine restore "")
rm -rf "$stub"
[ "$ids" = "12 7 " ] || fail "completion: quarantine restore offers '$ids', not the listed ids"

echo "systemd units"
units=$(mktemp -d)
trap 'rm -rf "$units"' EXIT
# The installed units name the program where it is installed; here it is the staged one.
count=0
for unit in "$prefix"/lib/systemd/system/halvorne-* "$prefix"/lib/systemd/user/halvorne-*; do
  [ -f "$unit" ] || continue
  grep -q '^ExecStart=halvorne' "$unit" && fail "$unit names the program without its path"
  sed "s|^ExecStart=[^ ]*/halvorne |ExecStart=$exe |" "$unit" >"$units/$(basename "$unit")"
  count=$((count + 1))
done
[ "$count" -eq 7 ] || fail "expected 7 systemd units installed, found $count"
out=$(cd "$units" && systemd-analyze verify --man=no ./* 2>&1) || fail "$out"
[ -z "$out" ] || fail "$out"
echo "all installed files are valid"
