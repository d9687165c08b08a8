#!/usr/bin/env bash
# The application started with no service running, until the service it starts answers /health; then the resident
# memory of both, idle, with the local engine loaded (the synthetic SenseVoice-shaped model of the service tests in
# the service's model folder). Needs a display (scripts/desktop-session.sh or scripts/with-xvfb.sh).
#   bench/startup/bench_service_start.sh [BUILD_DIR] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
runs="${2:-7}"
app="$build/src/mirelo"
[ -x "$app" ] || { echo "no $app: build first" >&2; exit 1; }
work="$(mktemp -d)"
pid=""
trap '[ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; rm -rf "$work"' EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# One start: prints the milliseconds from exec to the first 200 of /health; leaves the app running (its pid in
# $work/pid: the caller runs this in a subshell).
start_once() {
  local port="$1" home="$2"
  local t0 t1
  t0=$(date +%s%N)
  env -u MIRELO_DATA_DIR HOME="$home" MIRELO_API_BASE_URL="http://127.0.0.1:$port" \
    XDG_STATE_HOME="$home/state" XDG_DATA_HOME="$home/data" "$app" >"$work/app.log" 2>&1 &
  pid=$!
  echo "$pid" >"$work/pid"
  until curl -fsS --max-time 1 "http://127.0.0.1:$port/health" -o /dev/null 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || { cat "$work/app.log" >&2; exit 1; }
    sleep 0.005
  done
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000000))
}

times=()
for i in $(seq 1 "$runs"); do
  home="$work/home$i"
  mkdir -p "$home"
  times+=("$(start_once "$(free_port)" "$home")")
  pid=$(cat "$work/pid")
  kill "$pid"; wait "$pid" 2>/dev/null || true
  pid=""
done
sorted=$(printf '%s\n' "${times[@]}" | sort -n)
median=$(sed -n "$(((runs + 1) / 2))p" <<<"$sorted")
echo "start (no service running) -> service healthy: median ${median} ms, runs: $(tr '\n' ' ' <<<"$sorted")"

# Memory, idle, with the synthetic model loaded by the service at its start.
home="$work/mem"
mkdir -p "$home/state/mirelo-service/models/synthetic"
/usr/bin/python3 tests/service/asr/make_sense_voice_model.py "$home/state/mirelo-service/models/synthetic" --int8-name >/dev/null
port=$(free_port)
start_once "$port" "$home" >/dev/null
pid=$(cat "$work/pid")
sleep 3
svc=$(pgrep -P "$pid" -f mirelo-service | head -n1)
engine=$(curl -fsS "http://127.0.0.1:$port/health" | python3 -c 'import json,sys; h=json.load(sys.stdin); print(h["asr_provider"], h.get("asr_model"))')
echo "resident memory idle: application $(($(rss_kb "$pid") / 1024)) MB + service $(($(rss_kb "$svc") / 1024)) MB (engine: $engine)"
