#!/usr/bin/env bash
# A virtual microphone for tests and demos: a private, headless PulseAudio whose default input is a pipe source
# (s16le, 16000 Hz, mono) fed in real time, 640 bytes every 20 ms, with Mandarin speech made by espeak-ng.
#
#   scripts/virtual-mic.sh start    start the daemon, the feeder and the drain (idempotent: repairs whatever is
#                                   missing, so `unplug` then `start` is a replug)
#   scripts/virtual-mic.sh stop     stop all of it and remove the state folder
#   scripts/virtual-mic.sh status   exit 0 when the source exists, is fed and drained
#   scripts/virtual-mic.sh unplug   unload the pipe source, as when a USB microphone is pulled out
#   scripts/virtual-mic.sh server   print the server address, for PULSE_SERVER
#
# One instance per X display (DISPLAY), so parallel desktop sessions do not share or stop each other's
# microphone. Clients reach it through PULSE_SERVER (desktop-session.sh exports it): libpulse no longer reads
# the server from the X root window by default, and the default socket paths belong to a real session.
#
# Works as root: the daemon runs in user mode with its own runtime, state and config (no autospawn, no
# default.pa, no realtime scheduling), which PulseAudio accepts with a warning.
set -euo pipefail

tag="${DISPLAY:-none}"
tag="${tag//[^A-Za-z0-9]/_}"
dir="${MIRELO_VMIC_DIR:-/tmp/mirelo-vmic-$(id -u)-$tag}"
sock="$dir/native"
fifo="$dir/mic.fifo"
source_name="mirelo_mic"
server="unix:$sock"

pa() { pactl --server="$server" "$@"; }

daemon_alive() { [ -S "$sock" ] && pa info >/dev/null 2>&1; }
source_loaded() { pa list short sources 2>/dev/null | awk '{print $2}' | grep -qx "$source_name"; }
pid_alive() { [ -f "$dir/$1.pid" ] && kill -0 "$(cat "$dir/$1.pid")" 2>/dev/null; }

make_speech() {
  # The sentence repeats with a short pause, so any two seconds of capture hold speech.
  [ -s "$dir/speech.wav" ] && return 0
  espeak-ng -v cmn -s 160 -w "$dir/speech-raw.wav" \
    "今天天气很好，我们去公园散步吧。语音输入测试，一二三四五六七八九十。" >/dev/null 2>&1
  ffmpeg -nostdin -loglevel error -y -i "$dir/speech-raw.wav" -af "apad=pad_dur=0.5" \
    -ar 16000 -ac 1 -c:a pcm_s16le "$dir/speech.wav"
  rm -f "$dir/speech-raw.wav"
}

start_daemon() {
  mkdir -p "$dir/run" "$dir/state"
  chmod 700 "$dir"
  # A null sink gives programs that play sounds an output; its monitor is not listed as a microphone.
  cat >"$dir/default.pa" <<EOF
load-module module-native-protocol-unix auth-anonymous=1 auth-cookie-enabled=0 socket=$sock
load-module module-null-sink sink_name=mirelo_out rate=16000 channels=1
EOF
  cat >"$dir/daemon.conf" <<EOF
exit-idle-time = -1
realtime-scheduling = no
high-priority = no
flat-volumes = no
default-sample-rate = 16000
EOF
  rm -f "$sock"
  PULSE_RUNTIME_PATH="$dir/run" PULSE_STATE_PATH="$dir/state" \
    setsid pulseaudio --daemonize=no --system=false --exit-idle-time=-1 --disallow-exit=yes \
    --use-pid-file=no --realtime=no --high-priority=no -n -F "$dir/default.pa" \
    --log-target="file:$dir/pulse.log" --log-level=warning \
    </dev/null >/dev/null 2>&1 &
  echo $! >"$dir/daemon.pid"
  for _ in $(seq 1 100); do daemon_alive && return 0; sleep 0.05; done
  echo "virtual-mic: PulseAudio did not start (see $dir/pulse.log)" >&2
  return 1
}

load_source() {
  # The pipe source creates the FIFO itself and unlinks it when it is unloaded.
  pa load-module module-pipe-source source_name="$source_name" file="$fifo" \
    format=s16le rate=16000 channels=1 >/dev/null
  pa set-default-source "$source_name"
}

start_feeder() {
  # arealtime paces the 320-sample frames to the wall clock; flush_packets hands each frame on at once.
  # A FIFO without a writer stalls the reader, so the feeder loops the speech for as long as it lives.
  setsid ffmpeg -nostdin -loglevel error -re -stream_loop -1 -i "$dir/speech.wav" \
    -af "asetnsamples=n=320:p=0,arealtime" -f s16le -ar 16000 -ac 1 -flush_packets 1 pipe:1 \
    </dev/null >"$fifo" 2>>"$dir/feeder.log" &
  echo $! >"$dir/feeder.pid"
}

start_drain() {
  # A microphone delivers samples whether or not anybody records. The pipe source, however, stops reading the
  # FIFO while no stream records from it; the FIFO then fills (64 KiB, two seconds) and the next recording
  # would begin with two seconds of stale speech delivered at once. A silent listener keeps it drained.
  setsid parec --server="$server" -d "$source_name" --format=s16le --rate=16000 --channels=1 \
    --latency-msec=100 </dev/null >/dev/null 2>>"$dir/drain.log" &
  echo $! >"$dir/drain.pid"
}

stop_pid() {
  local f="$1"
  [ -f "$f" ] || return 0
  local pid
  pid="$(cat "$f")"
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 40); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$f"
}

case "${1:-}" in
  start)
    mkdir -p "$dir"
    make_speech
    daemon_alive || start_daemon
    source_loaded || { stop_pid "$dir/feeder.pid"; stop_pid "$dir/drain.pid"; load_source; }
    pid_alive feeder || start_feeder
    pid_alive drain || start_drain
    ;;
  stop)
    stop_pid "$dir/drain.pid"
    stop_pid "$dir/feeder.pid"
    stop_pid "$dir/daemon.pid"
    rm -rf "$dir"
    ;;
  status)
    daemon_alive && source_loaded && pid_alive feeder && pid_alive drain
    ;;
  unplug)
    ids="$(pa list short modules | awk '$2 == "module-pipe-source" {print $1}')"
    for id in $ids; do pa unload-module "$id"; done
    stop_pid "$dir/drain.pid"
    stop_pid "$dir/feeder.pid"
    ;;
  server)
    echo "$server"
    ;;
  *)
    echo "usage: $0 start|stop|status|unplug|server" >&2
    exit 2
    ;;
esac
