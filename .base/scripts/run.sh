#!/usr/bin/env bash
# Installs what is missing, builds and starts the application. When the configured service base URL points at
# this machine and nothing answers there, mirelo-service is started first (settings from .env, or the file named
# by MIRELO_SERVICE_ENV) and stopped again when the application ends.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh

base="${MIRELO_API_BASE_URL:-$(sed -n 's/^API_BASE_URL:STRING=//p' build/CMakeCache.txt)}"
base="${base:-http://127.0.0.1:8787}"
hostport="${base#*://}"
hostport="${hostport%%/*}"
case "$hostport" in
  \[*\]:*) host="${hostport%%]*}"; host="${host#[}"; port="${hostport##*]:}" ;;
  \[*\]) host="${hostport#[}"; host="${host%]}"; port="" ;;
  *:*) host="${hostport%:*}"; port="${hostport##*:}" ;;
  *) host="$hostport"; port="" ;;
esac
if [ -z "$port" ]; then
  case "$base" in https://*) port=443 ;; *) port=80 ;; esac
fi

is_local=no
case "$host" in
  localhost | 127.* | ::1) is_local=yes ;;
  *) for a in $(hostname -I 2>/dev/null); do [ "$a" = "$host" ] && is_local=yes; done ;;
esac
[ "$host" = localhost ] && host=127.0.0.1

service_pid=""
if [ "$is_local" = yes ] && ! curl -fsS --max-time 2 "$base/health" >/dev/null 2>&1; then
  env_file="${MIRELO_SERVICE_ENV:-.env}"
  args=(--listen "$host:$port")
  [ -f "$env_file" ] && args+=(--env "$env_file")
  echo "run: starting mirelo-service on $host:$port (log: build/mirelo-service.log)"
  build/service/mirelo-service "${args[@]}" >>build/mirelo-service.log 2>&1 &
  service_pid=$!
  trap '[ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null; wait "$service_pid" 2>/dev/null || true' EXIT
  for _ in $(seq 1 50); do
    curl -fsS --max-time 1 "$base/health" >/dev/null 2>&1 && break
    if ! kill -0 "$service_pid" 2>/dev/null; then
      echo "run: mirelo-service did not start; see build/mirelo-service.log" >&2
      service_pid=""
      break
    fi
    sleep 0.2
  done
fi

build/src/mirelo "$@"
