#!/bin/bash
# Pipes a generated session of NOTES notes (each confirmed, menu 0, the last one 2) through
# build/tune and through a plain printf/scanf loop, RUNS times each, and prints the median wall
# times, their ratio (target: 1.1 or less) and tune's peak memory.
set -euo pipefail
cd "$(dirname "$0")/.."
notes=${NOTES:-100000}
runs=${RUNS:-9}

scripts/install-packages build bench
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTUNE_TESTS=OFF -DTUNE_BENCH=ON >/dev/null
cmake --build build --parallel >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ln -s "$PWD/build/bench/scanf_loop" "$work/scanf_loop"

session() {  # $1 notes
  awk -v n="$1" 'BEGIN { for (i = 1; i <= n; i++)
    printf "%d.%d %d\n0\n%d\n", 200 + i % 800, i % 10, 1 + i % 500, i == n ? 2 : 0 }'
}
session "$notes" > "$work/session.txt"
session 1 > "$work/one.txt"

# Wall time in microseconds of one run of $1 with the session piped in and its output piped on.
time_once() {
  local start end
  start=$(date +%s%N)
  cat "$work/session.txt" | "$1" | cat > /dev/null
  end=$(date +%s%N)
  echo $(( (end - start) / 1000 ))
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

for _ in $(seq "$runs"); do  # alternate, so that both meet the same machine
  time_once build/tune >> "$work/tune.times"
  time_once "$work/scanf_loop" >> "$work/loop.times"
done
tune_us=$(median < "$work/tune.times")
loop_us=$(median < "$work/loop.times")

peak_kib() { /usr/bin/time -f %M "$1" < "$2" 2>&1 >/dev/null | tail -1; }
tune_peak=$(peak_kib build/tune "$work/session.txt")
tune_base=$(peak_kib build/tune "$work/one.txt")
loop_peak=$(peak_kib "$work/scanf_loop" "$work/session.txt")

echo "session: $notes notes, $(wc -c < "$work/session.txt") bytes in; median of $runs runs"
echo "tune:       $((tune_us / 1000)) ms"
echo "scanf loop: $((loop_us / 1000)) ms"
awk -v t="$tune_us" -v l="$loop_us" 'BEGIN { printf "ratio:      %.3f (target 1.1 or less)\n", t / l }'
echo "peak memory: tune $tune_peak KiB (one note: $tune_base KiB), scanf loop $loop_peak KiB"
awk -v p="$tune_peak" -v b="$tune_base" -v n="$notes" \
  'BEGIN { printf "tune memory per note: %.1f bytes (8 is the floor)\n", (p - b) * 1024 / n }'
