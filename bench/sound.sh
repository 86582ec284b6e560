#!/bin/bash
# What a listener hears, and what sound costs. Plays a scripted tune through a PulseAudio server
# of its own (a null sink, recorded from its monitor) and prints each stretch of sound, the
# silence at every join of two tones and the length of each rest; then, on ALSA's null device,
# the time a tune of 200 notes of 5 ms takes, the CPU a 10-second tone takes, and the peak memory
# of a 1-second and a 60-second tone. Takes about a minute and a half.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-packages build bench

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTUNE_TESTS=OFF >/dev/null
cmake --build build --parallel >/dev/null
work=$(mktemp -d)
c++ -O2 -I tests -o "$work/hear" bench/hear.cpp tests/sound_analysis.cpp

mkdir -p "$work/run" "$work/home"
export XDG_RUNTIME_DIR="$work/run" PULSE_RUNTIME_PATH="$work/run"
export PULSE_SERVER="unix:$work/run/native" HOME="$work/home" XDG_CONFIG_HOME="$work/home"
cleanup() {
  kill "${recorder:-}" "${server:-}" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

pulseaudio -n --daemonize=no --exit-idle-time=-1 --log-target=stderr \
  -L module-native-protocol-unix -L "module-null-sink sink_name=tune rate=48000 channels=1" \
  2>"$work/pulseaudio.log" &
server=$!
for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
printf 'pcm.!default { type pulse }\nctl.!default { type pulse }\n' > "$work/home/.asoundrc"

# A scale with a rest in it, then 20 notes of 30 ms: many joins, close together.
tune() {
  for note in "261.63 200" "293.66 200" "329.63 200" "349.23 200" "0 100" "392 100" "440 100" \
              "493.88 100" "523.25 400"; do
    printf '%s\n0\n0\n' "$note"
  done
  for i in $(seq 10); do printf '440 30\n0\n0\n660 30\n0\n0\n'; done
  printf '880 300\n0\n1\n'
}
parec --device=tune.monitor --format=s16le --rate=48000 --channels=1 --latency-msec=5 \
  > "$work/heard.raw" &
recorder=$!
# The recorder asks for a low latency; the sink switches to it once the long block it made
# while idle has played out.
for _ in $(seq 50); do
  latency_us=$(pactl list sinks | awk '/Latency:/ { print $2; exit }')
  [ "${latency_us:-1000000}" -lt 20000 ] && break
  sleep 0.1
done
tune | build/tune > /dev/null
sleep 0.3
kill "$recorder"; wait "$recorder" 2>/dev/null || true
echo "== Through PulseAudio: 9 notes with a 100 ms rest, then 20 notes of 30 ms and one of 300 ms"
echo "   (targets: no silence at a join beyond the fades' few zero samples; rest within 2 ms)"
"$work/hear" "$work/heard.raw" 48000

# With a server running, ALSA's pulse hook would take the default device over from .asoundrc.
export PULSE_SERVER="unix:$work/no-server"
printf 'pcm.!default { type null }\n' > "$work/home/.asoundrc"
echo
echo "== On ALSA's null device"
session() {  # $1 notes of $2 Hz for $3 ms, then menu $4
  for i in $(seq "$1"); do printf '%s %s\n0\n%s\n' "$2" "$3" "$([ "$i" -eq "$1" ] && echo "$4" || echo 0)"; done
}
wall_ms() {  # the wall time of build/tune on the session in file $1
  local start end
  start=$(date +%s%N); build/tune < "$1" > /dev/null; end=$(date +%s%N)
  echo $(( (end - start) / 1000000 ))
}
session 200 440 5 1 > "$work/short.txt"
session 200 440 5 2 > "$work/unplayed.txt"
played=$(wall_ms "$work/short.txt")
unplayed=$(wall_ms "$work/unplayed.txt")
awk -v p="$played" -v u="$unplayed" 'BEGIN {
  printf "200 notes of 5 ms: %d ms, of which %d ms playing (nominal 1000 ms):", p, p - u
  printf " %.3f ms a note beyond the notes (target under 0.2)\n", (p - u - 1000) / 200 }'

session 1 440 10000 1 > "$work/ten.txt"
/usr/bin/time -f "%U %S %e" build/tune < "$work/ten.txt" 2>"$work/ten.time" >/dev/null
awk '{ printf "a 10-second tone: %.3f s of CPU in %.2f s, %.2f%% of one core (target under 2%%)\n",
       $1 + $2, $3, ($1 + $2) * 100 / $3 }' "$work/ten.time"

session 1 440 1000 1 > "$work/one_second.txt"
session 1 440 60000 1 > "$work/one_minute.txt"
peak() { /usr/bin/time -f %M build/tune < "$1" 2>&1 >/dev/null | tail -1; }
echo "peak memory: a 1-second tone $(peak "$work/one_second.txt") KiB," \
     "a 60-second tone $(peak "$work/one_minute.txt") KiB (target: equal)"
