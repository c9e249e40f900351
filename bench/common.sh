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
