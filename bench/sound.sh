#!/bin/bash
# What a listener hears, when, and what sound costs. Plays a scripted tune through private sound
# servers (tests/sound_servers.sh: PulseAudio on the test card, as a desktop runs it; PulseAudio
# with an idle null sink; PipeWire through its ALSA plugin at its own quantum and at 1024 and 2048;
# PipeWire through pipewire-pulse) and through the real-time test
# device at several latencies, records what was heard and when, on the monotonic clock, and
# prints for each route: each listing line against its note's heard onset, the first sound after
# the play was asked for, the note prompt after the last sound, the silence at every join and
# whether each note came whole, the same with the program stopped for 300 ms once a second, what
# was heard of three plays in one session and of a play stopped with Ctrl-Z (on the servers), and
# the CPU of a 10-second tone; beside it, aplay playing the program's own samples from a WAV file.
# On pulseaudio, pipewire and pipewire-pulse, what sound costs beside aplay (CPU, voluntary context
# switches and instructions under callgrind of a 10-second and a 60-second tone) and what a session
# waiting at a prompt costs (the program's wake-ups and its servers' CPU over 10 s, after a play and
# never played).
# Then, on ALSA's null device, the time a tune of 200 notes of 5 ms takes, the CPU a 10-second
# tone takes, and the peak memory of a 1-second and a 60-second tone.
#
#   bench/sound.sh [ROUTE...]   routes: pulseaudio pulseaudio-null-sink pipewire pipewire-1024
#                               pipewire-2048 pipewire-pulse device-0 device-1024-50 device-300
#                               device-2048-1000 null; all of them when none is named
#   TUNE=path/to/tune bench/sound.sh ...   tests that program instead of building build/tune
#
# A server's null sink is recorded through its monitor (bench/monitor_capture.cpp), whose frames
# the server's own timing replies place on the clock; each route says how far those stamps stray
# and how far a plain client's snd_pcm_delay agrees with them. The test card and the test device
# record exactly what is heard and when (bench/card_capture.cpp reads the card's recording). Takes
# about twenty minutes for all routes.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=tests/sound_servers.sh
. tests/sound_servers.sh

DEVICE_ROUTES="device-0 device-1024-50 device-300 device-2048-1000"
routes=${*:-"$SERVER_ROUTES $DEVICE_ROUTES null"}
scripts/install-packages build servers bench

# The program and the bench's own programs (bench/CMakeLists.txt).
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTUNE_TESTS=OFF -DTUNE_BENCH=ON >/dev/null
cmake --build build --parallel 2 >/dev/null
TUNE=$(realpath "${TUNE:-build/tune}")
work=$(mktemp -d)
for program in heard_timing delay_probe timed_session monitor_capture plays_heard cost_of \
               card_capture libasound_module_pcm_realtime.so libasound_module_pcm_card.so \
               libdesktop_pulseaudio_preload.so; do
  ln -s "$PWD/build/bench/$program" "$work/$program"
done
export TUNE_CARD_PLUGIN="$work/libasound_module_pcm_card.so"
export TUNE_CARD_PRELOAD="$work/libdesktop_pulseaudio_preload.so"

cleanup() {
  if [ -f "${SERVERS_DIR:-}/pids/recorder" ]; then kill "$(cat "$SERVERS_DIR/pids/recorder")" 2>/dev/null || true; fi
  [ -n "${SERVERS_DIR:-}" ] && stop_servers
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
servers_init "$work/servers"

# 30 entries: 29 notes of 100 to 300 ms and, the 15th, a rest of 200 ms.
tune() {
  printf '%s\n' "262 250" "294 250" "330 100" "330 100" "587 150" "784 150" "330 100" "698 100" \
    "330 150" "587 250" "587 250" "349 300" "294 100" "262 250" "0 200" "440 150" "349 200" \
    "494 200" "659 150" "349 150" "494 300" "698 300" "262 100" "330 200" "330 150" "330 250" \
    "262 100" "784 300" "523 150" "349 250"
}
# Plays the notes of file $1 once: every note kept, then played.
play_session() { awk '{ print; print 0; print (NR == n ? 1 : 0) }' n="$(wc -l < "$1")" "$1"; }
tune > "$work/tune.notes"
printf '660 300\n440 800\n' > "$work/long_end.notes"
printf '440 400\n660 400\n550 600\n' > "$work/three.notes"
printf '440 3000\n660 500\n' > "$work/pause.notes"
printf '440 10000\n' > "$work/ten.notes"
# A click to measure a PipeWire monitor's lag by (monitor_lag_frames): 10 ms of 2 kHz after a second
# of silence.
printf '0 1000\n2000 10\n0 200\n' > "$work/click.notes"
play_session "$work/click.notes" | on_wav_file "$work/click.wav" "$TUNE" > /dev/null 2>&1
play_session "$work/ten.notes" > "$work/ten-play.txt"
# aplay plays exactly the samples the program makes, so that any difference is the playing's; they
# are also what heard_timing looks for in each recording.
for notes in tune long_end three pause; do
  play_session "$work/$notes.notes" > "$work/$notes.txt"
  on_wav_file "$work/$notes-made.wav" "$TUNE" < "$work/$notes.txt" > /dev/null 2>&1
  awk '$1 >= 1' "$work/$notes.notes" > "$work/$notes.tones"  # what delay_probe numbers
done

# The real-time test device: each route's settings.
device_settings() {
  case $1 in
    device-0) echo "quantum 48 latency_ms 0" ;;
    device-1024-50) echo "quantum 1024 latency_ms 50" ;;
    device-300) echo "quantum 1024 latency_ms 300" ;;
    device-2048-1000) echo "quantum 2048 latency_ms 1000" ;;
  esac
}
device_latency_ms() { device_settings "$1" | awk '{ print $4 }'; }

# Runs a command ($3...) on route $1, recording what was heard as $work/$2.wav (a test device) or
# $work/$2.raw with the monotonic time of its frames in $work/$2.timeline (a server's monitor).
# Standard output goes to $work/$2.out, standard error to $work/$2.stderr.
recorded() {
  local route=$1 name=$2
  shift 2
  forget "$name"
  case $route in
    device-*)
      on_device "$route" "$work/$name.wav" "$@" > "$work/$name.out" 2> "$work/$name.stderr" || true ;;
    *) capture_start "$route" "$name"
       on_route "$route" "$@" > "$work/$name.out" 2> "$work/$name.stderr" || true
       capture_stop "$route" "$name" ;;
  esac
}

on_device() {
  local route=$1 record=$2 home="$work/home-$1"
  shift 2
  mkdir -p "$home"
  printf 'pcm_type.realtime { lib "%s" }\npcm.!default { type realtime record "%s" %s }\n' \
    "$work/libasound_module_pcm_realtime.so" "$record" "$(device_settings "$route")" > "$home/.asoundrc"
  rm -f "$record"
  HOME="$home" PULSE_SERVER="unix:$work/no-server" "$@"
}

# The monitor is read over the pulse protocol: the null sink's PulseAudio, or pipewire-pulse for
# every PipeWire route (a client like any other, asking for no shorter a quantum than the program).
# PulseAudio's card is not recorded through a monitor: it records itself.
capture_server() {
  case $1 in
    pulseaudio) echo card ;;
    pulseaudio-null-sink) echo pulseaudio-null-sink ;;
    *) echo pipewire-pulse ;;
  esac
}

# What an earlier route left under a recording's name.
forget() { rm -f "$work/$1".{wav,raw,timeline,monitor-timeline,lag,out,sum}; }

# Records route $1's sink as $work/$2.raw with $work/$2.timeline; on PulseAudio, with $3, in reads
# of that many ms (its sink then mixes no further ahead), else as its sink runs by itself.
# PipeWire's monitor is read every $PIPEWIRE_MONITOR_MS: it hands on each block a graph cycle after
# the sink took it in, and is read that often so that the cycle stays short (128 frames); the lag
# is measured with a click (monitor_lag_frames) as the recording starts, and capture_stop takes it
# off. A short cycle also keeps small what is uncertain of the monitor's placing: whether its
# server's timing already counts that cycle (PipeWire's plugin's lines come 25.0 to 25.4 ms ahead
# by the monitor's own placing at cycles of 128, 512 and 1024 frames alike).
PIPEWIRE_MONITOR_MS=5
capture_start() {
  local route=$1 name=$2 fragment_ms=${3:-} server
  forget "$name"
  server=$(capture_server "$route")
  if [ "$server" = card ]; then
    "$work/card_capture" now > "$work/$name.from"
  elif [ "$server" = pipewire-pulse ]; then
    start_pipewire_pulse
    _servers_spawn recorder pipewire-pulse "$work/monitor_capture" tune.monitor \
      "$PIPEWIRE_MONITOR_MS" "$work/$name.raw" "$work/$name.timeline"
    sleep 0.5
    monitor_lag_frames "$work/click.wav" "${PIPEWIRE_MONITOR_MS}ms" > "$work/$name.lag"
  elif [ -n "$fragment_ms" ]; then
    _servers_spawn recorder "$server" "$work/monitor_capture" tune.monitor "$fragment_ms" \
      "$work/$name.raw" "$work/$name.timeline"
    sleep 2  # for the sink to settle at the latency asked
  else
    # 2 s, as the sink asks when idle: a shorter read would make the idle sink low-latency too.
    _servers_spawn recorder pulseaudio-null-sink "$work/monitor_capture" tune.monitor 2000 \
      "$work/$name.raw" "$work/$name.timeline"
    # Only once the sink has played what it rendered ahead is there a stamp to go by.
    _servers_await _servers_larger_than 4096 "$work/$name.raw" && sleep 2.2
  fi
}

capture_stop() {
  local route=$1 name=$2 fragment_ms=${3:-} recorder
  if [ "$(capture_server "$route")" = card ]; then
    sleep 0.5
    "$work/card_capture" cut "$SERVERS_DIR/card/heard.wav" "$(cat "$work/$name.from")" \
      "$work/$name.raw" "$work/$name.timeline" || true
    return
  fi
  recorder=$(cat "$SERVERS_DIR/pids/recorder")
  # An idle PulseAudio sink hands its monitor sound in 2 s blocks, up to 2 s late.
  if [ "$route" = pulseaudio-null-sink ] && [ -z "$fragment_ms" ]; then sleep 4.5; else sleep 0.5; fi
  kill -INT "$recorder"
  wait "$recorder" 2>/dev/null || true
  rm -f "$SERVERS_DIR/pids/recorder"
  take_off_monitor_lag "$work/$name"
}

# A PipeWire monitor's timeline ($1.timeline) placed as the sink took each frame in: its lag
# ($1.lag, in frames) earlier. A recording whose lag could not be measured has no timeline.
take_off_monitor_lag() {
  [ -f "$1.lag" ] || return 0
  local lag
  lag=$(cat "$1.lag")
  if [ -z "$lag" ]; then
    echo "  (the monitor's lag could not be measured: $(basename "$1") has no timeline)" >&2
    rm -f "$1.timeline"
    return
  fi
  mv "$1.timeline" "$1.monitor-timeline"
  awk -v lag_ns="$((lag * 1000000000 / 48000))" '{ printf "%s %.0f\n", $1, $2 - lag_ns }' \
    "$1.monitor-timeline" > "$1.timeline"
}

# heard_timing on recording $2 of route $1, of notes $3 (tune or long_end); more options follow.
# Its figures go to $work/$2.sum.
heard() {
  local route=$1 name=$2 notes=$3 notes_file
  shift 3
  notes_file="$work/$notes.notes"
  case $name in *probe*) notes_file="$work/$notes.tones" ;; esac
  local where=(--timeline "$work/$name.timeline")
  case $route in
    device-*) where=(--latency-ms "$(device_latency_ms "$route")") ;;
  esac
  if [ -f "$work/$name.raw" ]; then local heard_file="$work/$name.raw"; else local heard_file="$work/$name.wav"; fi
  "$work/heard_timing" "$work/$notes-made.wav" "$notes_file" "$heard_file" "${where[@]}" \
    --session "$work/$name.out" --summary "$work/$name.sum" "$@" || : > "$work/$name.sum"
}

# One figure ($2) of a summary file ($1), or "-".
figure() { awk -v key="$2" '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] == key) { print kv[2]; found = 1 } } }
                           END { if (!found) print "-" }' "$1"; }

describe_route() {
  case $1 in
    pulseaudio) echo "PulseAudio 16.1 on the test card: module-alsa-sink tsched=1, rewinds," \
                     "module-suspend-on-idle" ;;
    pulseaudio-null-sink) echo "PulseAudio 16.1, null sink left idle;" \
                     "$(on_route pulseaudio-null-sink pactl list sinks | awk '/Latency:/ { print $2 / 1000, "ms of latency before playing"; exit }')" ;;
    pipewire) echo "PipeWire's ALSA plugin, quantum as PipeWire chooses it" ;;
    pipewire-*[0-9]) echo "PipeWire's ALSA plugin, quantum forced to ${1#pipewire-}" ;;
    pipewire-pulse) echo "pipewire-pulse through ALSA's pulse plugin" ;;
    device-*) echo "the real-time test device: $(device_settings "$1")" ;;
  esac
}

through_route() {
  local route=$1 w="$work"
  case $route in device-*) ;; *) start_route "$route" ;; esac
  echo
  echo "== $route: $(describe_route "$route")"
  recorded "$route" tune "$w/timed_session" "$w/tune.notes" -- "$TUNE"
  recorded "$route" aplay "$w/timed_session" --plain -- aplay -q "$w/tune-made.wav"
  heard "$route" tune tune > "$w/tune.table"
  heard "$route" aplay tune --brief > "$w/aplay.table"
  printf '  %-46s | %s\n' "the program" "aplay"
  paste "$w/tune.table" "$w/aplay.table" | awk -F'\t' '{ printf "  %-46s | %s\n", $1, $2 }'
  print_play_figures "$route"
  listing_runs "$route"

  recorded "$route" stall "$w/timed_session" "$w/tune.notes" --stall 1000 300 -- "$TUNE"
  recorded "$route" aplay-stall "$w/timed_session" --plain --stall 1000 300 -- aplay -q "$w/tune-made.wav"
  heard "$route" stall tune > /dev/null
  heard "$route" aplay-stall tune > /dev/null
  echo "  stopped for 300 ms once a second (target: no gap): $(gap_figures "$w/stall.sum")" \
       "| aplay: $(gap_figures "$w/aplay-stall.sum")"

  if [ "$route" = pipewire-pulse ]; then eight_plays "$route"; fi
  case $route in device-*) ;; *) plays_and_pause "$route" ;; esac
  case $route in pulseaudio | pipewire | pipewire-pulse) cost_beside_aplay "$route" ;; esac
  case $route in device-*) ;; *) capture_check "$route" ;; esac
  on_any "$route" /usr/bin/time -f "%U %S %e" "$TUNE" < "$w/ten-play.txt" 2> "$w/ten.time" \
    > /dev/null || true
  tail -1 "$w/ten.time" | awk '{ printf "  a 10-second tone: %.3f s of CPU in %.2f s, %.2f%% of one core" \
    " (target under 2%%)\n", $1 + $2, $3, ($1 + $2) * 100 / $3 }'
  summary_row "$route"
}

on_any() {
  local route=$1
  shift
  case $route in
    device-*) on_device "$route" "$work/ten-heard.wav" "$@" ;;
    *) on_route "$route" "$@" ;;
  esac
}

# The listing and the first sound of three runs of the tune, the table's and two more, each beside
# a run of aplay.
listing_runs() {
  local route=$1 w="$work" run s a
  cp "$w/tune.sum" "$w/tune-1.sum"
  cp "$w/aplay.sum" "$w/aplay-1.sum"
  for run in 2 3; do
    recorded "$route" "tune-$run" "$w/timed_session" "$w/tune.notes" -- "$TUNE"
    recorded "$route" "aplay-$run" "$w/timed_session" --plain -- aplay -q "$w/tune-made.wav"
    heard "$route" "tune-$run" tune > /dev/null
    heard "$route" "aplay-$run" tune --brief > /dev/null
  done
  echo "  three runs (target: every line -30..0 ms, the first as the others):"
  for run in 1 2 3; do
    s="$w/tune-$run.sum" a="$w/aplay-$run.sum"
    echo "    run $run: $(figure "$s" lines_on_time) of $(figure "$s" lines) lines on time," \
         "$(figure "$s" lines_late) late; the first $(figure "$s" first_line_ms) ms, the others" \
         "$(figure "$s" other_lines_earliest_ms) to $(figure "$s" other_lines_latest_ms) ms;" \
         "first sound $(figure "$s" first_sound_ms) ms | aplay's $(figure "$a" first_sound_ms) ms"
  done
}

# Figures over summary files: the total of figure $1 in files $2...; the least of figure $1 and
# the most of figure $2 in files $3... ("least..most"); the least and the most of figure $1.
figure_total() {
  local key=$1 file
  shift
  for file in "$@"; do figure "$file" "$key"; done |
    awk '$1 != "-" { t += $1; n++ } END { print n ? t : "-" }'
}
figure_span() {
  local low=$1 high=$2 file
  shift 2
  for file in "$@"; do echo "$(figure "$file" "$low") $(figure "$file" "$high")"; done |
    awk '$1 != "-" { if (!n || $1 + 0 < lo) lo = $1 + 0; if (!n || $2 + 0 > hi) hi = $2 + 0; n++ }
         END { if (n) printf "%.1f..%.1f\n", lo, hi; else print "-" }'
}
figure_range() { local key=$1; shift; figure_span "$key" "$key" "$@"; }

gap_figures() {
  echo "$(figure "$1" gaps) gaps (longest $(figure "$1" longest_gap_ms) ms)," \
       "$(figure "$1" whole)/$(figure "$1" tones) notes whole" \
       "(longest silence inside one $(figure "$1" longest_break_ms) ms," \
       "most one came short $(figure "$1" most_lost_ms) ms)"
}

print_play_figures() {
  local s="$work/tune.sum" a="$work/aplay.sum" latency="" beyond
  case $1 in device-*) latency=" (latency $(device_latency_ms "$1") ms)" ;; esac
  beyond=$(figure "$s" beyond_latency_ms)
  echo "  listing lines against their notes' onsets (target -30..0 ms): $(figure "$s" lines_on_time)" \
       "of $(figure "$s" lines) on time, $(figure "$s" lines_late) late;" \
       "from $(figure "$s" line_earliest_ms) to $(figure "$s" line_latest_ms) ms;" \
       "the first line $(first_line_ms "$work/tune.table") ms, the other tones' lines" \
       "$(other_lines_ms "$work/tune.table") ms"
  [ "$beyond" = - ] || latency="$latency, $beyond ms beyond it (target 50 or less)"
  echo "  first sound after the 1: $(figure "$s" first_sound_ms) ms$latency" \
       "| aplay: $(figure "$a" first_sound_ms) ms after it started"
  echo "  note prompt after the last sound (target 0..100 ms): $(figure "$s" prompt_after_end_ms) ms"
  echo "  joins: $(gap_figures "$s") | aplay: $(gap_figures "$a")"
  echo "  wall ms (the tune is $(awk '{ ms += $2 } END { print ms }' "$work/tune.notes") ms):" \
       "the play $(figure "$s" play_wall_ms)," \
       "aplay $(figure "$a" wall_ms); \"sound is off\" lines: $(grep -c 'sound is off' "$work/tune.stderr" || true)"
}

# The first line's time against its note's onset, and the range of the other tones' lines (not
# the rests'), from heard_timing's table ($1).
first_line_ms() { awk 'NR == 2 { print $4 }' "$1"; }
other_lines_ms() {
  awk 'NR > 2 && $4 != "-" && $4 !~ /r$/ { v = $4 + 0; if (n++ == 0 || v < lo) lo = v; if (n == 1 || v > hi) hi = v }
       END { if (n) printf "%+.1f..%+.1f", lo, hi; else print "-" }' "$1"
}

# A session that plays three times (1.5 and 3.5 s of silence between), and a play stopped with
# Ctrl-Z for 1.5 s, each beside aplay: the program plays through one device for the session,
# aplay opens it anew for each play. The null sink's PulseAudio is read every 5 ms, which keeps it
# at a low latency (it mixes the start of a new stream into what it had mixed ahead, and a monitor
# read less often misses it); the card needs no reading.
plays_and_pause() {
  local route=$1 w="$work" who mode notes fragment=""
  [ "$route" = pulseaudio-null-sink ] && fragment=5
  for mode in replay pause; do
    notes=three
    [ "$mode" = pause ] && notes=pause
    for who in tune aplay; do
      capture_start "$route" "$mode-$who" "$fragment"
      if [ "$who" = tune ]; then
        on_route "$route" "$w/plays_heard" run "$mode" "$w/$notes.notes" "$w/$mode-$who.stamps" \
          -- "$TUNE" 2> "$w/$mode-$who.stderr" || true
      else
        on_route "$route" "$w/plays_heard" run "$mode-plain" - "$w/$mode-$who.stamps" \
          -- aplay -q "$w/$notes-made.wav" 2> "$w/$mode-$who.stderr" || true
      fi
      capture_stop "$route" "$mode-$who" "$fragment"
    done
  done
  echo "  three plays in a session (target: each within 5 ms of the tune):"
  echo "    the program: $("$w/plays_heard" report replay "$w/three.notes" "$w/replay-tune.raw" \
        "$w/replay-tune.timeline" "$w/replay-tune.stamps")"
  echo "    aplay:       $("$w/plays_heard" report replay "$w/three.notes" "$w/replay-aplay.raw" \
        "$w/replay-aplay.timeline" "$w/replay-aplay.stamps")"
  echo "  Ctrl-Z 1 s into a 3 s note, fg 1.5 s later (target: silent within 50 ms, nothing lost, 5 ms" \
       "or less heard twice):"
  echo "    the program: $("$w/plays_heard" report pause "$w/pause.notes" "$w/pause-tune.raw" \
        "$w/pause-tune.timeline" "$w/pause-tune.stamps")"
  echo "    aplay:       $("$w/plays_heard" report pause "$w/pause.notes" "$w/pause-aplay.raw" \
        "$w/pause-aplay.timeline" "$w/pause-aplay.stamps")"
  echo "  \"sound is off\" or other lines on standard error: $(cat "$w"/replay-tune.stderr "$w"/pause-tune.stderr | wc -l)"
}

# What sound costs on route $1, beside aplay playing the same samples in the same run: CPU and
# voluntary context switches of all threads for a 10-second tone (the median of three runs each,
# taken in turn, and their range) and a 60-second tone; the instructions of all threads under
# callgrind, which the machine's load cannot inflate, but which count only the processes' own
# code, not the system's for them (aplay's reading of its file, say); then, over 10 s at the note
# prompt, the program's wake-ups and its servers' CPU after a play, and in a session that never
# played.
cost_beside_aplay() {
  local route=$1 w="$work" seconds runs who
  echo "  cost (target: no more than aplay's):"
  for seconds in 10 60; do
    printf '440 %s000\n' "$seconds" > "$w/cost.notes"
    play_session "$w/cost.notes" > "$w/cost.txt"
    on_wav_file "$w/cost-made.wav" "$TUNE" < "$w/cost.txt" > /dev/null 2>&1
    runs=3
    [ "$seconds" = 10 ] || runs=1
    : > "$w/cost-tune.time"
    : > "$w/cost-aplay.time"
    for _ in $(seq "$runs"); do
      on_route "$route" "$w/cost_of" "$w/cost-tune.time" -- "$TUNE" < "$w/cost.txt" > /dev/null \
        2>&1 || true
      on_route "$route" "$w/cost_of" "$w/cost-aplay.time" -- aplay -q "$w/cost-made.wav" \
        2> /dev/null || true
    done
    echo "    a $seconds-second tone: the program $(cost_figures "$w/cost-tune.time")" \
         "| aplay $(cost_figures "$w/cost-aplay.time")"
    for who in tune aplay; do
      local command=("$TUNE")
      [ "$who" = aplay ] && command=(aplay -q "$w/cost-made.wav")
      on_route "$route" valgrind --tool=callgrind --callgrind-out-file=/dev/null "${command[@]}" \
        < "$w/cost.txt" > /dev/null 2> "$w/cost-$who.callgrind" || true
    done
    echo "    instructions of a $seconds-second tone: the program" \
         "$(instructions "$w/cost-tune.callgrind") | aplay $(instructions "$w/cost-aplay.callgrind")"
  done
  echo "    10 s at the prompt (target: no wake-ups, no server CPU):" \
       "after a play $(idle_cost "$route" played); never played $(idle_cost "$route" unplayed)"
}

# CPU and voluntary context switches of the runs in file $1 (bench/cost_of.cpp): the median, and
# the range of several.
cost_figures() {
  awk '{ cpu[NR] = $1; switches[NR] = $2 }
       # Sorts a, so that a[1] and a[n] are then the least and the most.
       function median(a, n,   i, j, t) {
         for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) {
           t = a[j]; a[j] = a[j - 1]; a[j - 1] = t
         }
         return a[int((n + 1) / 2)]
       }
       END {
         if (NR == 0) { print "no run"; exit }
         printf "%.1f ms of CPU, %d voluntary context switches", median(cpu, NR),
                median(switches, NR)
         if (NR > 1) printf " (%.1f-%.1f ms, %d-%d)", cpu[1], cpu[NR], switches[1], switches[NR]
       }' "$1"
}

# The instructions that callgrind counted, from its report in file $1, in millions.
instructions() {
  awk '/Collected :/ { printf "%.2f M", $NF / 1e6; found = 1 } END { if (!found) print "none" }' "$1"
}

# The servers that route $1 plays through.
route_servers() {
  case $1 in
    pulseaudio) echo pulseaudio ;;
    pulseaudio-null-sink) echo pulseaudio-null-sink ;;
    pipewire-pulse) echo pipewire pipewire-pulse ;;
    *) echo pipewire ;;
  esac
}

# CPU ticks of the processes whose pids are kept under names $@.
servers_ticks() {
  local name total=0
  for name in "$@"; do
    total=$((total + $(awk '{ print $14 + $15 }' "/proc/$(cat "$SERVERS_DIR/pids/$name")/stat")))
  done
  echo "$total"
}

# Voluntary context switches of all threads of process $1.
wake_ups() { cat /proc/"$1"/task/*/status | awk '/^voluntary_ctxt_switches/ { n += $2 } END { print n }'; }

idle_cost() {
  local route=$1 mode=$2 menu=1 pid ticks_before wakes_before ticks wakes
  [ "$mode" = played ] || menu=0
  (printf '440 300\n0\n%s\n' "$menu"; sleep 14) | on_route "$route" "$TUNE" > /dev/null &
  sleep 2.5
  pid=$(pgrep -n -f "^$TUNE\$")
  # shellcheck disable=SC2046  # one word a server
  ticks_before=$(servers_ticks $(route_servers "$route"))
  wakes_before=$(wake_ups "$pid")
  sleep 10
  # shellcheck disable=SC2046
  ticks=$(( $(servers_ticks $(route_servers "$route")) - ticks_before ))
  wakes=$(( $(wake_ups "$pid") - wakes_before ))
  wait
  echo "$wakes wake-ups, server $((ticks * 1000 / $(getconf CLK_TCK))) ms of CPU"
}

# Eight runs of a tune that ends on a long note, in one recording: a sound server that holds back
# what it cannot fill a cycle with may play a tune's last few milliseconds on their own, late.
eight_plays() {
  local route=$1 w="$work" _
  capture_start "$route" eight
  for _ in $(seq 8); do
    on_route "$route" "$TUNE" < "$w/long_end.txt" > /dev/null 2>&1 || true
  done
  capture_stop "$route" eight
  capture_start "$route" aplay-eight
  for _ in $(seq 8); do on_route "$route" aplay -q "$w/long_end-made.wav" 2> /dev/null || true; done
  capture_stop "$route" aplay-eight
  : > "$w/eight.out"
  : > "$w/aplay-eight.out"
  heard "$route" eight long_end --plays 8 > /dev/null
  heard "$route" aplay-eight long_end --plays 8 > /dev/null
  echo "  a tune ending on an 800 ms note, 8 plays: $(figure "$w/eight.sum" whole_plays) of 8 heard" \
       "whole | aplay: $(figure "$w/aplay-eight.sum" whole_plays) of 8"
}

# How far the capture's clock is to be trusted: the stamps' spread, and a plain client's
# snd_pcm_delay against when the capture heard its tones.
capture_check() {
  local route=$1 w="$work"
  recorded "$route" probe "$w/delay_probe" "$w/tune-made.wav"
  heard "$route" probe tune > /dev/null
  echo "  capture clock: stamps stray $(figure "$w/tune.sum" stamp_typical_ms) ms typically," \
       "$(figure "$w/tune.sum" stamp_stray_ms) at most; a plain client's snd_pcm_delay puts its tones" \
       "$(figure "$w/probe.sum" line_earliest_ms) to $(figure "$w/probe.sum" line_latest_ms) ms" \
       "from where the capture heard them"
  probe_offsets="$(figure "$w/probe.sum" line_earliest_ms)..$(figure "$w/probe.sum" line_latest_ms)"
}

summary_row() {
  local s="$work/tune.sum" t="$work/stall.sum" cpu probe="-" eight="-"
  cpu=$(tail -1 "$work/ten.time" | awk '{ printf "%.2f", ($1 + $2) * 100 / $3 }')
  case $1 in device-*) ;; *) probe=$probe_offsets ;; esac
  [ "$1" = pipewire-pulse ] && eight="$(figure "$work/eight.sum" whole_plays)/8"
  local runs=("$work"/tune-[123].sum) aplays=("$work"/aplay-[123].sum)
  printf '%-17s %7s %5s %12s %12s %12s %12s %8s %7s %6s %7s %6s %7s %6s %5s %s\n' "$1" \
    "$(figure_total lines_on_time "${runs[@]}")/$(figure_total lines "${runs[@]}")" \
    "$(figure_total lines_late "${runs[@]}")" "$(figure_range first_line_ms "${runs[@]}")" \
    "$(figure_span other_lines_earliest_ms other_lines_latest_ms "${runs[@]}")" \
    "$(figure_range first_sound_ms "${runs[@]}")" "$(figure_range first_sound_ms "${aplays[@]}")" \
    "$(figure "$s" beyond_latency_ms)" \
    "$(figure "$s" prompt_after_end_ms)" "$(figure "$s" gaps)" \
    "$(figure "$s" whole)/$(figure "$s" tones)" "$(figure "$t" gaps)" \
    "$(figure "$t" whole)/$(figure "$t" tones)" "$cpu" "$eight" "$probe" >> "$work/summary"
}

print_summary() {
  [ -f "$work/summary" ] || return 0
  echo
  echo "== Summary (targets: lines -30..0 ms and none late, the first as the others; first sound"
  echo "   50 ms or less beyond the latency; prompt 0..100 ms after the last sound; no gap, every"
  echo "   note whole, stopped or not; 8 of 8 whole; CPU under 2%). Lines and first sounds over three"
  echo "   runs, in ms; the rest of the first."
  printf '%-17s %7s %5s %12s %12s %12s %12s %8s %7s %6s %7s %6s %7s %6s %5s %s\n' route \
    "on time" late "first line" "other lines" "1st sound" "aplay's" "1st>lat" prompt gaps whole \
    "st.gap" "st.whl" "cpu%" "8x" "probe ms"
  cat "$work/summary"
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

echo "Each route plays 29 notes of 100 to 300 ms with a 200 ms rest among them (Note:14)."
echo "Line times are against the note's first heard sound (a rest: the end of the sound before it);"
echo "join ms is the silence at a join beyond what the program made (a rest's included)."
for route in $routes; do
  case $route in
    null) null_device ;;
    *) through_route "$route" ;;
  esac
done
print_summary
