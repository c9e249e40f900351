#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 The Halvorne developers
# Tests tools/check-layers.sh: a clean tree passes, and each planted upward include, in every
# form an include can take, fails it on its own.
set -euo pipefail
check="$(cd "$(dirname "$0")" && pwd)/check-layers.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

clean_tree() {
  rm -rf "$tmp/src"
  mkdir -p "$tmp/src"/{core,db,engine,sigset,storage,dbupdate,app,ui,main}
  for d in core db engine sigset storage dbupdate app ui main; do
    printf '#pragma once\n' >"$tmp/src/$d/$d.hpp"
  done
  cat >"$tmp/src/engine/inspect.cpp" <<'EOF'
#include "engine/engine.hpp"
#include "db/db.hpp"
#include <core/core.hpp>
#include "../core/core.hpp"
#include "engine.hpp"
#include <vector>
#include <tbb/parallel_for.h>
EOF
  printf '#include "storage/storage.hpp"\n#include "dbupdate/dbupdate.hpp"\n' >"$tmp/src/app/app.cpp"
}

failures=0
clean_tree
if ! "$check" "$tmp/src" 2>"$tmp/err"; then
  echo "FAIL: a clean tree is refused: $(cat "$tmp/err")"
  failures=$((failures + 1))
fi

# Each: the file that gets the line, then the line.
planted=(
  'engine/inspect.cpp|#include "ui/ui.hpp"'
  'engine/inspect.cpp|#include <ui/ui.hpp>'
  'engine/inspect.cpp|#include "../app/app.hpp"'
  'engine/inspect.cpp|#  include "storage/storage.hpp"'
  'engine/inspect.cpp|   #include "main/main.hpp"'
  'engine/inspect.cpp|#include"dbupdate/dbupdate.hpp"'
  'db/db.hpp|# include <engine/engine.hpp>'
  'engine/inspect.cpp|#include "sigset/sigset.hpp"'
  'sigset/sigset.hpp|#include "../storage/storage.hpp"'
  'core/core.hpp|#include "./../db/db.hpp"'
  'storage/storage.hpp|#include "../dbupdate/dbupdate.hpp"'
  'app/app.cpp|#include "../ui/../main/main.hpp"'
)
for p in "${planted[@]}"; do
  clean_tree
  file=${p%%|*}
  line=${p#*|}
  printf '%s\n' "$line" >>"$tmp/src/$file"
  if "$check" "$tmp/src" 2>/dev/null; then
    echo "FAIL: not caught: $file: $line"
    failures=$((failures + 1))
  fi
done

total=$((${#planted[@]} + 1))
echo "$((total - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
