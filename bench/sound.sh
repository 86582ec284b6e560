#!/bin/bash
# What a listener hears, and what sound costs. Plays a scripted tune through private sound servers
# (bench/servers.sh: an idle PulseAudio; PipeWire through its ALSA plugin at its own quantum and at
# 1024 and 2048; PipeWire through pipewire-pulse), records each server's null sink and prints, for
# the program and beside it for aplay playing the program's own sound from a WAV file, each
# stretch of sound, the silence at every join of two tones, the rests, the wall time, the
# "sound is off" lines and the CPU of a 10-second tone. Then, on ALSA's null device, the time a tune of 200 notes of 5 ms takes,
# the CPU a 10-second tone takes, and the peak memory of a 1-second and a 60-second tone.
#
#   bench/sound.sh [ROUTE...]   routes: pulseaudio pipewire pipewire-1024 pipewire-2048
#                               pipewire-pulse null; all of them when none is named
#   TUNE=path/to/tune bench/sound.sh ...   tests that program instead of building build/tune
#   RUNS=N   how many times each route plays the tune unrecorded to count "sound is off" (3)
#
# Takes about five minutes for all routes.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/servers.sh
. bench/servers.sh

routes=${*:-"$BENCH_ROUTES null"}
runs=${RUNS:-3}
scripts/install-packages build bench

if [ -z "${TUNE:-}" ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTUNE_TESTS=OFF >/dev/null
  cmake --build build --parallel 2 >/dev/null
  TUNE=build/tune
fi
TUNE=$(realpath "$TUNE")
work=$(mktemp -d)
c++ -O2 -I tests -o "$work/hear" bench/hear.cpp tests/sound_analysis.cpp

cleanup() {
  if [ -f "${BENCH_DIR:-}/pids/recorder" ]; then kill "$(cat "$BENCH_DIR/pids/recorder")" 2>/dev/null || true; fi
  [ -n "${BENCH_DIR:-}" ] && stop_servers
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
servers_init "$work/servers"

# A scale with a rest in it, then 20 notes of 30 ms: many joins, close together.
tune() {
  for note in "261.63 200" "293.66 200" "329.63 200" "349.23 200" "0 100" "392 100" "440 100" \
              "493.88 100" "523.25 400"; do
    printf '%s\n0\n0\n' "$note"
  done
  for i in $(seq 10); do printf '440 30\n0\n0\n660 30\n0\n0\n'; done
  printf '880 300\n0\n1\n'
}
tune > "$work/tune.txt"
# aplay plays exactly the samples the program makes, so that any difference is the playing's.
on_wav_file "$work/tune.wav" "$TUNE" < "$work/tune.txt" > /dev/null 2>&1

# Plays through a route with a command ($2...), recording the route's sink; the wall time goes
# to $work/wall, standard error to $work/stderr, what was heard to $work/$1.heard.
play_recorded() {
  local route=$1 name=$2 recording="$work/$2-heard.wav" start end
  shift 2
  record_start "$route" "$recording"
  start=$(date +%s%N)
  on_route "$route" "$@" > /dev/null 2> "$work/$name.stderr" || true
  end=$(date +%s%N)
  record_stop "$route"
  echo $(( (end - start) / 1000000 )) > "$work/$name.wall"
  "$work/hear" "$recording" > "$work/$name.heard"
}

through_route() {
  local route=$1 off=0 walls="" start end _
  start_route "$route"
  echo
  case $route in
    pulseaudio) echo "== pulseaudio: PulseAudio 16.1, null sink left idle;" \
                     "$(on_route pulseaudio pactl list sinks | awk '/Latency:/ { print $2 / 1000, "ms of latency before playing"; exit }')" ;;
    pipewire) echo "== pipewire: PipeWire's ALSA plugin, quantum as PipeWire chooses it" ;;
    pipewire-*[0-9]) echo "== $route: PipeWire's ALSA plugin, quantum forced to ${route#pipewire-}" ;;
    pipewire-pulse) echo "== pipewire-pulse: pipewire-pulse through ALSA's pulse plugin" ;;
  esac
  play_recorded "$route" tune "$TUNE" < "$work/tune.txt"
  play_recorded "$route" aplay aplay "$work/tune.wav"
  printf '  %-28s | %s\n' "the program" "aplay"
  paste <(grep -v '^=' "$work/tune.heard") <(grep -v '^=' "$work/aplay.heard") \
    | awk -F'\t' '{ printf "  %-28s | %s\n", $1, $2 }'
  echo "  the program: $(grep '^=' "$work/tune.heard" | cut -c3-)"
  echo "  aplay:       $(grep '^=' "$work/aplay.heard" | cut -c3-)"
  for _ in $(seq "$runs"); do
    start=$(date +%s%N)
    on_route "$route" "$TUNE" < "$work/tune.txt" > /dev/null 2> "$work/run.stderr" || true
    end=$(date +%s%N)
    walls="$walls $(( (end - start) / 1000000 ))"
    grep -q 'sound is off' "$work/run.stderr" && off=$((off + 1))
  done
  echo "  wall ms (the tune is 2500 ms): the program $(cat "$work/tune.wall")," \
       "aplay $(cat "$work/aplay.wall"); unrecorded runs of the program:$walls"
  echo "  \"sound is off\" lines: $(grep -c 'sound is off' "$work/tune.stderr" || true) recorded," \
       "in $off of $runs unrecorded runs; aplay's underrun lines:" \
       "$(grep -c 'underrun' "$work/aplay.stderr" || true)"
  { grep -h 'sound is off' "$work/tune.stderr" "$work/run.stderr" || true; } | sort -u | sed 's/^/  /'
  printf '440 10000\n0\n1\n' > "$work/ten.txt"
  on_route "$route" /usr/bin/time -f "%U %S %e" "$TUNE" < "$work/ten.txt" 2> "$work/ten.time" \
    > /dev/null || true
  tail -1 "$work/ten.time" | awk '{ printf "  a 10-second tone: %.3f s of CPU in %.2f s, %.2f%% of one core" \
    " (target under 2%%)\n", $1 + $2, $3, ($1 + $2) * 100 / $3 }'
}

null_device() {
  printf 'pcm.!default { type null }\n' > "$work/null.asoundrc"
  mkdir -p "$work/null-home"
  cp "$work/null.asoundrc" "$work/null-home/.asoundrc"
  # With a server running, ALSA's pulse hook would take the default device over from .asoundrc.
  on_null() { HOME="$work/null-home" PULSE_SERVER="unix:$work/no-server" "$@"; }
  echo
  echo "== On ALSA's null device"
  session() {  # $1 notes of $2 Hz for $3 ms, then menu $4
    for i in $(seq "$1"); do printf '%s %s\n0\n%s\n' "$2" "$3" "$([ "$i" -eq "$1" ] && echo "$4" || echo 0)"; done
  }
  wall_ms() {  # the wall time of the program on the session in file $1
    local start end
    start=$(date +%s%N); on_null "$TUNE" < "$1" > /dev/null; end=$(date +%s%N)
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
  on_null /usr/bin/time -f "%U %S %e" "$TUNE" < "$work/ten.txt" 2>"$work/ten.time" >/dev/null
  awk '{ printf "a 10-second tone: %.3f s of CPU in %.2f s, %.2f%% of one core (target under 2%%)\n",
         $1 + $2, $3, ($1 + $2) * 100 / $3 }' "$work/ten.time"

  session 1 440 1000 1 > "$work/one_second.txt"
  session 1 440 60000 1 > "$work/one_minute.txt"
  peak() { on_null /usr/bin/time -f %M "$TUNE" < "$1" 2>&1 >/dev/null | tail -1; }
  echo "peak memory: a 1-second tone $(peak "$work/one_second.txt") KiB," \
       "a 60-second tone $(peak "$work/one_minute.txt") KiB (target: equal)"
}

echo "Each route plays 9 notes with a 100 ms rest, then 20 notes of 30 ms and one of 300 ms."
echo "Targets: each tone heard whole, no silence at a join beyond the fades' few zero samples, the"
echo "one rest 100 ms, the tune's 2500 ms and a little more of wall time, no \"sound is off\"."
for route in $routes; do
  case $route in
    null) null_device ;;
    *) through_route "$route" ;;
  esac
done
