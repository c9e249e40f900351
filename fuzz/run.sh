#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 The Halvorne developers
# Builds the fuzz targets (clang 14, libFuzzer, ASan + UBSan), makes seed corpora with the
# project's own tools and runs every target for SECONDS (default 60), two at a time. Prints
# executions per second, coverage (edges) and findings per target; exits 1 on any finding.
# Findings are kept in fuzz/out/TARGET/ (crash-*, leak-*, timeout-*). With FUZZ_RUNS=N every
# target instead runs exactly N inputs from a fixed seed, so the run is repeatable (CI does).
#   fuzz/run.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz >/dev/null
cmake --preset release >/dev/null
cmake --build --preset release --target halvorne-gen-db halvorne-demo-db >/dev/null

work=fuzz/work
rm -rf "$work" && mkdir -p "$work"
# Seeds: small synthetic databases, the demo database and samples, and the seed lines.
for t in cvd lines pe scan diff archive; do mkdir -p "$work/corpus-$t" "fuzz/out/$t"; done
./build/release/halvorne-gen-db --out "$work/db" --scale 0.00002 >/dev/null
./build/release/halvorne-demo-db "$work/demo" >/dev/null
for f in "$work/db/main.cvd" "$work/db/daily.cvd" "$work/demo/data/signatures/demo.cvd"; do
  { printf '\001'; cat "$f"; } > "$work/corpus-cvd/$(basename "$(dirname "$f")")-$(basename "$f")"
done
i=0
while IFS= read -r line; do
  i=$((i + 1))
  for g in 0 1 2 3 4 5 6; do printf "\\$(printf '%03o' "$g")%s\n" "$line" > "$work/corpus-lines/seed-$i-$g"; done
done < fuzz/seed-lines.txt
cp "$work"/demo/samples/* "$work/corpus-scan/"
head -c 4096 /usr/bin/true > "$work/corpus-pe/elf"
printf 'MZ' > "$work/corpus-pe/mz"
printf 'P:0:*:41424344\nW:0:*:41??43\nL;T;0&1;4142;4344\n\000ABCDxxABC' > "$work/corpus-diff/seed"
# Archives of the demo samples, with the system's own tools (those missing are left out).
tar -C "$work/demo" -cf "$work/corpus-archive/samples.tar" samples
tar -C "$work/demo" -czf "$work/corpus-archive/samples.tar.gz" samples
tar -C "$work/demo" -cJf "$work/corpus-archive/samples.tar.xz" samples 2>/dev/null || true
tar -C "$work/demo" -cjf "$work/corpus-archive/samples.tar.bz2" samples 2>/dev/null || true
gzip -c "$work/demo/samples/notes.txt" > "$work/corpus-archive/notes.txt.gz"
(cd "$work/demo/samples" && gcab -c -z "$OLDPWD/$work/corpus-archive/samples.cab" *) 2>/dev/null || true
(cd "$work/demo" && zip -qr "$OLDPWD/$work/corpus-archive/samples.zip" samples) 2>/dev/null || true

limit=(-max_total_time="$seconds")
[ -n "${FUZZ_RUNS:-}" ] && limit=(-runs="$FUZZ_RUNS" -seed=1)
run() {
  local t=$1
  "./build/fuzz/fuzz/fuzz_$t" "$work/corpus-$t" "${limit[@]}" -print_final_stats=1 \
    -artifact_prefix="fuzz/out/$t/" -rss_limit_mb=2048 -timeout=10 > "$work/log-$t" 2>&1 || true
}
targets=(cvd lines pe scan diff archive)
for ((k = 0; k < ${#targets[@]}; k += 2)); do
  run "${targets[k]}" &
  [ -n "${targets[k + 1]:-}" ] && run "${targets[k + 1]}" &
  wait
done

findings_total=0
printf '%-8s %12s %8s %9s\n' target exec/s edges findings
for t in "${targets[@]}"; do
  log="$work/log-$t"
  rate=$(grep -oE 'stat::average_exec_per_sec: *[0-9]+' "$log" | grep -oE '[0-9]+$' || echo 0)
  edges=$(grep -oE 'cov: [0-9]+' "$log" | tail -1 | grep -oE '[0-9]+' || echo 0)
  findings=$(find "fuzz/out/$t" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  findings_total=$((findings_total + findings))
  printf '%-8s %12s %8s %9s\n' "$t" "$rate" "$edges" "$findings"
done
[ "$findings_total" -eq 0 ]
