#!/bin/bash
# Private sound servers to play through, each with a sink called "tune": PulseAudio as a desktop
# runs it, on a sound card (the test card, tests/card_alsa_device.cpp, which records what it
# plays); and with a null sink that can be recorded, PulseAudio and PipeWire both through its own
# ALSA plugin and through pipewire-pulse. Nothing here touches the system's or the user's servers:
# every server gets its own runtime folder, configuration and session D-Bus inside one folder, and
# is ended by stop_servers.
#
# The card's PulseAudio needs the test card's plugin and tests/desktop_pulseaudio_preload.cpp,
# built: TUNE_CARD_PLUGIN and TUNE_CARD_PRELOAD name them.
#
# Run, it starts or stops the servers that the tests play through (tests/CMakeLists.txt):
#   tests/sound_servers.sh start DIR   # PulseAudio, PipeWire and pipewire-pulse; for each route
#                                      # DIR/routes/ROUTE.env (NAME=VALUE lines, the program's
#                                      # environment) and either DIR/routes/ROUTE.card (the card's
#                                      # recording) or DIR/routes/ROUTE.capture (the pulse server
#                                      # whose tune.monitor records what it plays, and the frames
#                                      # of a read)
#   tests/sound_servers.sh stop DIR
#
# Sourced by bench/sound.sh, and usable by hand:
#   . tests/sound_servers.sh
#   servers_init                 # a fresh folder; or servers_init DIR
#   start_route pipewire-1024    # routes: pulseaudio pulseaudio-null-sink pipewire
#                                #         pipewire-1024 pipewire-2048 pipewire-pulse
#   on_route pipewire-1024 build/tune < examples/scale.txt
#   stop_servers

SERVER_ROUTES="pulseaudio pulseaudio-null-sink pipewire pipewire-1024 pipewire-2048 pipewire-pulse"

# Makes the servers' folder ($1, or a new temporary one) with the configuration of every route.
servers_init() {
  SERVERS_DIR=${1:-$(mktemp -d)}
  mkdir -p "$SERVERS_DIR/run" "$SERVERS_DIR/pulseaudio" "$SERVERS_DIR/pulseaudio-null-sink" \
           "$SERVERS_DIR/pids" "$SERVERS_DIR/config/pipewire/pipewire.conf.d" "$SERVERS_DIR/card"
  chmod 700 "$SERVERS_DIR/run" "$SERVERS_DIR/pulseaudio" "$SERVERS_DIR/pulseaudio-null-sink"
  cat > "$SERVERS_DIR/config/pipewire/pipewire.conf.d/tune-sink.conf" <<'EOF'
# A sink that plays into nothing on its own clock, as a sound card would.
context.objects = [
  { factory = adapter
    args = {
      factory.name = support.null-audio-sink
      node.name = tune
      node.description = "tune bench sink"
      media.class = Audio/Sink
      audio.position = [ MONO ]
      audio.rate = 48000
      object.linger = true
    }
  }
]
EOF
  _servers_pipewire_alsa || return
  local route
  for route in $SERVER_ROUTES; do mkdir -p "$SERVERS_DIR/home/$route"; done
  for route in pulseaudio pulseaudio-null-sink pipewire-pulse; do
    printf 'pcm.!default { type pulse }\nctl.!default { type pulse }\n' \
      > "$SERVERS_DIR/home/$route/.asoundrc"
  done
  # The card's PulseAudio has a home of its own, whose ALSA configuration has the card.
  mkdir -p "$SERVERS_DIR/home/card-server"
  printf 'pcm_type.card { lib "%s" }\npcm.tune_card { type card record "%s" }\n' \
    "${TUNE_CARD_PLUGIN:-}" "$SERVERS_DIR/card/heard.wav" > "$SERVERS_DIR/home/card-server/.asoundrc"
  local plugin="$SERVERS_DIR/pipewire-alsa/usr/lib/x86_64-linux-gnu/alsa-lib"
  for route in pipewire pipewire-1024 pipewire-2048; do
    {
      printf 'pcm_type.pipewire { lib "%s/libasound_module_pcm_pipewire.so" }\n' "$plugin"
      printf 'ctl_type.pipewire { lib "%s/libasound_module_ctl_pipewire.so" }\n' "$plugin"
      cat "$SERVERS_DIR/pipewire-alsa/usr/share/alsa/alsa.conf.d/50-pipewire.conf"
      printf 'pcm.!default { type pipewire }\nctl.!default { type pipewire }\n'
    } > "$SERVERS_DIR/home/$route/.asoundrc"
  done
}

# PipeWire's ALSA plugin, unpacked from its package: pipewire-alsa conflicts with pulseaudio, so
# it is never installed.
_servers_pipewire_alsa() {
  local download="$SERVERS_DIR/download"
  [ -f "$SERVERS_DIR/pipewire-alsa/usr/share/alsa/alsa.conf.d/50-pipewire.conf" ] && return 0
  mkdir -p "$download"
  # apt-get download needs package lists; a fresh machine may have none yet.
  if ! (cd "$download" && apt-get download pipewire-alsa >/dev/null 2>&1); then
    if ! { apt-get update >/dev/null && (cd "$download" && apt-get download pipewire-alsa); }; then
      echo "servers: cannot download pipewire-alsa" >&2
      return 1
    fi
  fi
  dpkg -x "$download"/pipewire-alsa_*.deb "$SERVERS_DIR/pipewire-alsa"
}

# Runs a command as a client of a route: a HOME whose .asoundrc makes the route ALSA's default
# device, and the servers' runtime folder and session bus. PULSE_SERVER points at nothing unless
# the route is a pulse server, so that ALSA's pulse hook does not take the default device over.
on_route() {
  local route=$1
  shift
  _servers_route_env "$route"
  env "${route_env[@]}" "$@"
}

# Sets the array route_env to a route's environment, as NAME=VALUE words for env.
_servers_route_env() {
  local pulse="unix:$SERVERS_DIR/nowhere" pulse_dir="$SERVERS_DIR/run/pulse"
  case $1 in
    pulseaudio | pulseaudio-null-sink) pulse_dir="$SERVERS_DIR/$1"; pulse="unix:$pulse_dir/native" ;;
    pipewire-pulse) pulse="unix:$pulse_dir/native" ;;
  esac
  route_env=(HOME="$SERVERS_DIR/home/$1" XDG_RUNTIME_DIR="$SERVERS_DIR/run"
             XDG_CONFIG_HOME="$SERVERS_DIR/config" PULSE_RUNTIME_PATH="$pulse_dir"
             PULSE_SERVER="$pulse" DBUS_SESSION_BUS_ADDRESS="unix:path=$SERVERS_DIR/run/bus")
}

# Runs a command with ALSA's default device writing a WAV file ($1) instead of sounding.
on_wav_file() {
  local wav=$1 home="$SERVERS_DIR/home/file"
  shift
  mkdir -p "$home"
  printf 'pcm.!default { type file slave.pcm "null" file "%s" format "wav" }\n' "$wav" \
    > "$home/.asoundrc"
  env HOME="$home" PULSE_SERVER="unix:$SERVERS_DIR/nowhere" "$@"
}

# Starts a command in the background with a route's environment and keeps its process id under
# the name $1; a server's output goes to a log. Through env and not a function, so that the id is
# the command's own and a signal reaches it.
_servers_spawn() {
  local name=$1 route=$2 output="$SERVERS_DIR/$1.log"
  shift 2
  [ "$name" = recorder ] && output=/dev/null
  _servers_route_env "$route"
  env "${route_env[@]}" "$@" < /dev/null > "$output" 2>&1 &
  echo $! > "$SERVERS_DIR/pids/$name"
}

# Whether the process kept under the name $1 runs; one that has ended and is not yet reaped
# (its parent, the shell that started it, may be gone) does not.
_servers_running() {
  local state
  [ -f "$SERVERS_DIR/pids/$1" ] || return 1
  state=$(sed 's/.*) //' "/proc/$(cat "$SERVERS_DIR/pids/$1")/stat" 2>/dev/null | cut -c1)
  [ -n "$state" ] && [ "$state" != Z ]
}

# Waits up to 20 s (a busy machine) for a command to succeed.
_servers_await() {
  local _
  for _ in $(seq 200); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "servers: gave up waiting for: $*" >&2
  return 1
}

# PulseAudio as a desktop runs it: its sink drives a sound card (the test card) with timer-based
# scheduling, rewinding what it has mixed ahead when a stream comes or asks for a lower latency,
# and is suspended when idle. Ready once the card is seen to be driven so: the log says timer
# scheduling is on, and a client's low latency is met by a rewind of the card.
start_pulseaudio() {
  local log="$SERVERS_DIR/pulseaudio.log" preload=${TUNE_CARD_PRELOAD:-}
  _servers_running pulseaudio && return 0
  if [ ! -f "${TUNE_CARD_PLUGIN:-}" ] || [ ! -f "$preload" ]; then
    echo "servers: TUNE_CARD_PLUGIN and TUNE_CARD_PRELOAD must name the test card's plugin and" \
         "tests/desktop_pulseaudio_preload.cpp, built" >&2
    return 1
  fi
  rm -f "$SERVERS_DIR/card/heard.wav" "$SERVERS_DIR/card/heard.wav.log"
  _servers_spawn pulseaudio pulseaudio env HOME="$SERVERS_DIR/home/card-server" \
    LD_PRELOAD="$preload" pulseaudio -n --daemonize=no --exit-idle-time=-1 --log-target=stderr \
    --log-level=debug --log-time=1 -L module-native-protocol-unix \
    -L "module-alsa-sink device=tune_card sink_name=tune tsched=1 rate=48000 channels=1" \
    -L module-suspend-on-idle
  _servers_await on_route pulseaudio pactl info || return
  if ! grep -q 'Successfully enabled timer-based scheduling mode' "$log" ||
     grep -q 'Disabling rewind' "$log"; then
    echo "servers: PulseAudio does not drive the card with timer scheduling and rewinds:" >&2
    grep -E 'tsched|timer-based|rewind|VM' "$log" >&2
    return 1
  fi
  # A client asking for 20 ms while another plays at 500 ms makes the sink rewind, whether or not
  # it was suspended meanwhile.
  local slow
  head -c 48000 /dev/zero | on_route pulseaudio pacat --latency-msec=500 --rate=48000 \
    --channels=1 --format=s16le &
  slow=$!
  sleep 0.2
  head -c 9600 /dev/zero | on_route pulseaudio pacat --latency-msec=20 --rate=48000 --channels=1 \
    --format=s16le
  wait "$slow"
  if ! _servers_await grep -q 'Rewound [0-9]* bytes' "$log"; then
    echo "servers: PulseAudio did not rewind the card for a client's low latency:" >&2
    grep -E 'rewind|Rewound' "$log" | tail -n 5 >&2
    return 1
  fi
}

# PulseAudio whose sink is a null sink left idle: with no client asking for a low latency, it
# renders 2 s ahead, as a desktop's sink does while nothing plays, and asks for no rewind when a
# stream comes.
# Shared memory is POSIX's, not memfd: PulseAudio 16.1 hands a player's memfd blocks on to the
# monitor's recorder, cannot ("non-registered memfd ID", its issue 824), and now and then aborts
# on an assertion (memblock.c:780) when that player disconnects, as each one does after a play.
start_pulseaudio_null_sink() {
  _servers_running pulseaudio-null-sink && return 0
  _servers_spawn pulseaudio-null-sink pulseaudio-null-sink pulseaudio -n --daemonize=no \
    --exit-idle-time=-1 --enable-memfd=no --log-target=stderr -L module-native-protocol-unix \
    -L "module-null-sink sink_name=tune rate=48000 channels=1"
  _servers_await on_route pulseaudio-null-sink pactl info
}

# PipeWire with WirePlumber on a session bus of their own; ready once the null sink is the
# default sink, as the ALSA plugin and pipewire-pulse need.
start_pipewire() {
  _servers_running pipewire && return 0
  _servers_spawn dbus pipewire dbus-daemon --session --nofork --nopidfile \
    --address="unix:path=$SERVERS_DIR/run/bus"
  _servers_await test -S "$SERVERS_DIR/run/bus" || return
  _servers_spawn pipewire pipewire pipewire
  _servers_await test -S "$SERVERS_DIR/run/pipewire-0" || return
  _servers_spawn wireplumber pipewire wireplumber
  _servers_await _servers_default_sink_is_tune
}

_servers_default_sink_is_tune() {
  on_route pipewire pw-metadata -n default 0 default.audio.sink | grep -q '"name":"tune"'
}

start_pipewire_pulse() {
  _servers_running pipewire-pulse && return 0
  start_pipewire || return
  _servers_spawn pipewire-pulse pipewire-pulse pipewire-pulse
  _servers_await on_route pipewire-pulse pactl info
}

# The graph's quantum, in frames; 0 lets PipeWire choose it from what its clients ask.
set_quantum() {
  on_route pipewire pw-metadata -n settings 0 clock.force-quantum "$1" >/dev/null
}

# Starts what a route needs and sets it up; servers already running are kept.
start_route() {
  case $1 in
    pulseaudio) start_pulseaudio ;;
    pulseaudio-null-sink) start_pulseaudio_null_sink ;;
    pipewire) start_pipewire && set_quantum 0 ;;
    pipewire-[0-9]*) start_pipewire && set_quantum "${1#pipewire-}" ;;
    pipewire-pulse) start_pipewire_pulse && set_quantum 0 ;;
    *) echo "servers: no route $1 (routes: $SERVER_ROUTES)" >&2; return 1 ;;
  esac
}

# Ends every server started here, the last started first.
stop_servers() {
  local name _
  for name in pipewire-pulse wireplumber pipewire dbus pulseaudio-null-sink pulseaudio; do
    if _servers_running "$name"; then
      kill "$(cat "$SERVERS_DIR/pids/$name")" 2>/dev/null
      for _ in $(seq 50); do _servers_running "$name" || break; sleep 0.1; done
      _servers_running "$name" && kill -9 "$(cat "$SERVERS_DIR/pids/$name")"
    fi
    rm -f "$SERVERS_DIR/pids/$name"
  done
}

# Records the null sink of a route into a WAV file ($2), 16-bit mono at 48 kHz, until
# record_stop.
record_start() {
  local route=$1 file=$2
  if [ "$route" = pulseaudio-null-sink ]; then
    # A recorder asking 2 s leaves the sink at the 2 s it has when idle. A low-latency one would
    # make the sink low-latency too, and hide what the program does against an idle one.
    _servers_spawn recorder pulseaudio-null-sink parec --device=tune.monitor --format=s16le --rate=48000 \
      --channels=1 --latency-msec=2000 --file-format=wav "$file"
    # Sound played before the monitor has passed on its first block is lost from the recording;
    # wait for that block, and for one more.
    _servers_await _servers_larger_than 4096 "$file" && sleep 2.2
  else
    _servers_spawn recorder "$route" pw-record --target tune -P '{ stream.capture.sink=true }' \
      --rate 48000 --channels 1 --format s16 "$file"
    sleep 0.5
  fi
}

_servers_larger_than() { [ "$(stat -c %s "$2" 2>/dev/null || echo 0)" -gt "$1" ]; }

record_stop() {
  local recorder
  recorder=$(cat "$SERVERS_DIR/pids/recorder")
  if [ "$1" = pulseaudio-null-sink ]; then
    # The idle sink hands its monitor sound in 2 s blocks, up to 2 s late.
    sleep 4.5
  else
    sleep 0.5
  fi
  kill -INT "$recorder"
  wait "$recorder" 2>/dev/null || true  # its status is that of the signal
  rm -f "$SERVERS_DIR/pids/recorder"
}

# How late a PipeWire sink's monitor hands on what the sink took in, in frames: a graph cycle. A
# click (WAV file $1: a second of silence, then a short tone) is played into the sink and recorded
# in one stereo recording, from the monitor (left) and straight from the player's output (right),
# each at the latency $2 (in pw-cat's words: "20ms"), as a recorder of the monitor asks, so that
# the graph keeps its cycle. The lag is where the click's first sound falls on the left less where
# it falls on the right. Prints nothing if the click was not heard both ways.
monitor_lag_frames() {
  local click=$1 latency=$2 raw="$SERVERS_DIR/monitor-lag.raw"
  _servers_route_env pipewire
  env "${route_env[@]}" pw-record --target 0 --rate 48000 --channels 2 --channel-map FL,FR \
    --format s16 --latency "$latency" -P '{ node.name = tune-lag }' - < /dev/null > "$raw" \
    2> /dev/null &
  echo $! > "$SERVERS_DIR/pids/lag-recorder"
  if _servers_await _servers_has_port tune-lag:input_FL &&
     on_route pipewire pw-link tune:monitor_MONO tune-lag:input_FL > /dev/null; then
    _servers_spawn lag-click pipewire pw-play --target tune --latency "$latency" \
      -P '{ node.name = tune-click }' "$click"
    _servers_await _servers_has_port tune-click:output_MONO &&
      on_route pipewire pw-link tune-click:output_MONO tune-lag:input_FR > /dev/null
    while _servers_running lag-click; do sleep 0.1; done
  fi
  kill -INT "$(cat "$SERVERS_DIR/pids/lag-recorder")"
  wait "$(cat "$SERVERS_DIR/pids/lag-recorder")" 2> /dev/null || true
  rm -f "$SERVERS_DIR/pids/lag-recorder" "$SERVERS_DIR/pids/lag-click"
  od -An -v -td2 -w4 "$raw" |
    awk '!left && $1 != 0 { left = NR } !right && $2 != 0 { right = NR }
         END { if (left && right) print left - right }'
}

_servers_has_port() { on_route pipewire pw-link -io | grep -qx "$1"; }

# The routes the tests play through: what a desktop uses (ALSA's pulse plugin into PulseAudio or
# into PipeWire through pipewire-pulse), PulseAudio's null sink, and PipeWire's own ALSA plugin.
TEST_ROUTES="pulseaudio pulseaudio-null-sink pipewire-pulse pipewire"

# Starts the servers of the test routes in folder $1, anew, and writes each route's files.
_servers_fixture_start() {
  local route server
  [ -d "$1/pids" ] && { SERVERS_DIR=$1; stop_servers; }
  servers_init "$1" || return
  mkdir -p "$SERVERS_DIR/routes"
  for route in $TEST_ROUTES; do
    if ! start_route "$route"; then
      echo "servers: $route did not start; its servers' logs:" >&2
      tail -n 20 "$SERVERS_DIR"/*.log >&2
      return 1
    fi
    _servers_route_env "$route"
    printf '%s\n' "${route_env[@]}" > "$SERVERS_DIR/routes/$route.env"
    if [ "$route" = pulseaudio ]; then  # the card records what it plays
      echo "$SERVERS_DIR/card/heard.wav" > "$SERVERS_DIR/routes/$route.card"
      continue
    fi
    # The monitor is recorded over the pulse protocol. PulseAudio's is read every 256 frames,
    # which keeps its sink at a low latency, as a desktop's often is: read less often, the sink
    # mixes far ahead, and the first milliseconds of every new stream (aplay's as the program's)
    # are missing from its monitor. PipeWire's in reads of 1024 frames, a cycle of the program's:
    # a graph at 256 frames a cycle breaks up whenever this machine is kept from running.
    server=pipewire-pulse frames=1024
    [ "$route" = pulseaudio-null-sink ] && server=pulseaudio-null-sink frames=256
    _servers_route_env "$server"
    echo "$(printf '%s\n' "${route_env[@]}" | sed -n 's/^PULSE_SERVER=//p') $frames" \
      > "$SERVERS_DIR/routes/$route.capture"
  done
  echo "servers: PulseAudio $(pulseaudio --version | awk '{ print $NF }')," \
       "PipeWire $(pipewire --version | awk 'END { print $NF }')," \
       "WirePlumber $(wireplumber --version | awk 'END { print $NF }'), in $SERVERS_DIR"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  case ${1:-}:${2:-} in
    start:?*) _servers_fixture_start "$2" ;;
    stop:?*) SERVERS_DIR=$2; stop_servers ;;
    *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
  esac
fi
