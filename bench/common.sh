# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 The Halvorne developers
# Shared by the benchmark scripts: build the release tree and make sure the synthetic database
# of a scale exists. Source it from the repository root.
build_release() {
  cmake --preset release >/dev/null
  cmake --build --preset release >/dev/null
}

# Prints the directory of the synthetic database of scale $1, writing it on first use.
ensure_database() {
  local dir=bench/data/scale-$1
  if [ ! -f "$dir/main.cvd" ]; then
    echo "generating the synthetic database at scale $1 in $dir" >&2
    ./build/release/halvorne-gen-db --out "$dir" --scale "$1" >&2
  fi
  echo "$dir"
}

# Prints the directory of the database of scale $1 whose signatures are cut from real files of
# this machine (programs under /usr/lib/gcc and /usr/lib/llvm-*, text under /usr/share/perl*
# and /usr/lib/python3*), avoiding places whose bytes a sample of the system's other files
# shares, as signatures are tested against clean files; written on first use. The inspection
# corpus reads those other trees.
ensure_real_database() {
  local dir=bench/data/real-$1
  if [ ! -f "$dir/main.cvd" ]; then
    echo "generating the database cut from real files at scale $1 in $dir" >&2
    # shellcheck disable=SC2046
    ./build/release/halvorne-gen-db --out "$dir" --scale "$1" \
      --cut-code /usr/lib/gcc $(ls -d /usr/lib/llvm-* 2>/dev/null) \
      --cut-text $(ls -d /usr/share/perl /usr/share/perl5 /usr/lib/python3.* 2>/dev/null) \
      --clean /usr/bin /usr/lib/x86_64-linux-gnu /usr/libexec /usr/include /usr/share/doc >&2
  fi
  echo "$dir"
}

# Makes $1 a data directory whose signature folder links the databases of the folder $2.
link_database_home() {
  mkdir -p "$1/signatures"
  for f in "$2"/*.cvd; do ln -sf "$(realpath "$f")" "$1/signatures/$(basename "$f")"; done
}
