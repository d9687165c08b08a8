#!/usr/bin/env bash
# mirelo-service.exe as the installer puts it, under wine: the silent install carries the service and the speech
# engine's DLLs beside mirelo.exe; the installed service (no SDK folder on its path) keeps its data in
# %LOCALAPPDATA%\mirelo\service, finds a model in its models folder there (the synthetic SenseVoice-shaped model of
# the Linux tests), transcribes a WAV and an M4A recording with it and refuses a format its build cannot decode;
# then, against a scripted OpenAI-compatible upstream on 127.0.0.1 (served from the Linux side), it sends the
# recording over WinHTTP and words a refused key and a slow upstream. Each run ends by closing the service's
# standard input (--stop-with-stdin, as the application does). The uninstaller keeps the data.
set -uo pipefail
here="$(cd "$(dirname "$0")/../../scripts" && pwd)"
tests="$(cd "$(dirname "$0")/.." && pwd)"
if [ -z "${DISPLAY_OWNED:-}" ]; then
    export DISPLAY_OWNED=1
    exec "$here/with-xvfb.sh" "$0" "$@"
fi

build="$MIRELO_BUILD_DIR"
setup=$(ls "$build"/mirelo-setup-*.exe 2>/dev/null | head -n1)
[ -n "$setup" ] || { echo "FAIL: no installer in $build (scripts/build-windows.sh makes it)"; exit 1; }
export WINEPREFIX="$MIRELO_WINEPREFIX" MIRELO_WINE_KEEP_DISPLAY=1
unset MIRELO_WINE_DLL_PATH QT_PLUGIN_PATH MIRELO_DATA_DIR
python=/usr/bin/python3
tmp=$(mktemp -d)
svc=""
upstream=""
cleanup() {
    exec 8>&- 2>/dev/null
    [ -n "$upstream" ] && kill "$upstream" 2>/dev/null
    [ -n "$svc" ] && kill "$svc" 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT
run() { "$here/wine-run.sh" "$@"; }
fail() {
    echo "FAIL: $*"
    [ -f "$tmp/service.log" ] && sed 's/^/  service: /' "$tmp/service.log"
    exit 1
}
free_port() { $python -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# field FILE KEY: a member of a JSON object (texts as they are)
field() {
    $python -c 'import json, sys; v = json.load(open(sys.argv[1])).get(sys.argv[2])
print(v if isinstance(v, str) else json.dumps(v, ensure_ascii=False))' "$@"
}

run "$setup" /S || fail "the installer failed"
user=$(ls "$WINEPREFIX/drive_c/users" | grep -v '^Public$' | head -n1)
home="$WINEPREFIX/drive_c/users/$user"
dir="$home/AppData/Local/Programs/Mirelo"
data="$home/AppData/Local/mirelo/service"
for f in mirelo.exe mirelo-service.exe sherpa-onnx-c-api.dll onnxruntime.dll swresample-4.dll; do
    [ -f "$dir/$f" ] || fail "the installer did not install $f"
done
echo "installed: mirelo.exe, mirelo-service.exe and the speech engine's DLLs in one folder"

# The model where the service looks by default: the models folder of its data folder, in a release-named folder.
model="$data/models/sherpa-onnx-sense-voice-zh-en-ja-ko-yue-test"
mkdir -p "$model"
$python "$tests/service/asr/make_sense_voice_model.py" "$model" --int8-name --tones "$tmp/tones.json" >/dev/null ||
    fail "could not make the model"
$python "$tests/app/service_helpers.py" speak "$tmp/tones.json" "你好。" "$tmp/nihao.wav" || fail "could not make the WAV"
ffmpeg -hide_banner -loglevel error -i "$tmp/nihao.wav" -c:a aac -b:a 64k -y "$tmp/nihao.m4a" || fail "no M4A"
ffmpeg -hide_banner -loglevel error -i "$tmp/nihao.wav" -c:a libopus -y "$tmp/nihao.ogg" || fail "no Ogg"

# Starts the installed service with the given settings (VAR=value ...); its standard input is a pipe held here.
start_service() {
    port=$(free_port)
    rm -f "$tmp/stdin"
    mkfifo "$tmp/stdin"
    env MIRELO_WINE_TIMEOUT=300 "$@" "$here/wine-run.sh" "$dir/mirelo-service.exe" --listen "127.0.0.1:$port" \
        --stop-with-stdin <"$tmp/stdin" >"$tmp/service.log" 2>&1 &
    svc=$!
    exec 8>"$tmp/stdin"
    for _ in $(seq 1 240); do
        curl -s -m 2 -o "$tmp/health.json" "http://127.0.0.1:$port/health" && return 0
        kill -0 "$svc" 2>/dev/null || fail "the service ended before answering /health"
        sleep 0.5
    done
    fail "the service did not answer /health"
}
# Closes the service's standard input: it must stop by itself.
stop_service() {
    exec 8>&-
    for _ in $(seq 1 120); do
        kill -0 "$svc" 2>/dev/null || { wait "$svc"; svc=""; return 0; }
        sleep 0.5
    done
    fail "the service did not stop when its standard input closed"
}
# transcribe FILE MIME LANGUAGE → HTTP status on stdout, answer in $tmp/answer.json
transcribe() {
    printf '{"language":"%s","mime_type":"%s","duration_ms":1900,"audio_base64":"%s"}' "$3" "$2" \
        "$(base64 -w0 "$1")" >"$tmp/request.json"
    curl -s -m 120 -o "$tmp/answer.json" -w '%{http_code}' -H 'Content-Type: application/json' \
        --data-binary @"$tmp/request.json" "http://127.0.0.1:$port/v1/dictation/transcribe"
}

# --- the local engine, found in the default data folder ---
start_service MIRELO_ASR_THREADS=1
[ "$(field "$tmp/health.json" asr_provider)" = local ] ||
    fail "the service did not take the model in its data folder: $(cat "$tmp/health.json")"
[ -f "$data/mirelo-service.db" ] || fail "no database in %LOCALAPPDATA%\\mirelo\\service"
# file | MIME | status | raw_text or detail part
while IFS='|' read -r file mime want expected; do
    got=$(transcribe "$tmp/$file" "$mime" zh-CN)
    [ "$got" = "$want" ] || fail "$file: HTTP $got, expected $want: $(cat "$tmp/answer.json")"
    if [ "$want" = 200 ]; then
        [ "$(field "$tmp/answer.json" raw_text)" = "$expected" ] || fail "$file: heard $(cat "$tmp/answer.json")"
    else
        grep -q "$expected" "$tmp/answer.json" || fail "$file: $(cat "$tmp/answer.json")"
    fi
    echo "local engine: $file → $got $expected"
done <<'CASES'
nihao.wav|audio/wav|200|你好。
nihao.m4a|audio/mp4|200|你好。
nihao.ogg|audio/ogg|415|只接受 M4A/MP4/MOV、WAV、AAC 音频文件
CASES
stop_service
echo "local engine: stopped when its standard input closed"

# --- the upstream over WinHTTP ---
: >"$tmp/upstream.log"
$python "$tests/app/service_helpers.py" upstream "$tmp/upstream.port" "$tmp/upstream.log" &
upstream=$!
for _ in $(seq 1 50); do [ -s "$tmp/upstream.port" ] && break; sleep 0.1; done
up=$(cat "$tmp/upstream.port")
start_service MIRELO_ASR=openai "MIRELO_ASR_BASE_URL=http://127.0.0.1:$up/v1" MIRELO_ASR_API_KEY=test-key-123 \
    MIRELO_ASR_MODEL=whisper-test MIRELO_ASR_TIMEOUT_MS=2000
[ "$(field "$tmp/health.json" asr_provider)" = openai ] || fail "not the upstream engine: $(cat "$tmp/health.json")"
# language | status | raw_text or detail part
while IFS='|' read -r language want expected; do
    before=$(wc -l <"$tmp/upstream.log")
    got=$(transcribe "$tmp/nihao.m4a" audio/mp4 "$language")
    [ "$got" = "$want" ] || fail "$language: HTTP $got, expected $want: $(cat "$tmp/answer.json")"
    if [ "$want" = 200 ]; then
        [ "$(field "$tmp/answer.json" raw_text)" = "$expected" ] || fail "$language: $(cat "$tmp/answer.json")"
    else
        grep -q "$expected" "$tmp/answer.json" || fail "$language: $(cat "$tmp/answer.json")"
        grep -q "test-key-123" "$tmp/answer.json" && fail "$language: the key is in the answer"
    fi
    [ "$(wc -l <"$tmp/upstream.log")" = $((before + 1)) ] || fail "$language: the upstream did not get one request"
    echo "upstream: $language → $got $expected"
done <<'CASES'
zh-CN|200|上游听到了
en-US|502|密钥无效或没有权限
ja-JP|504|超时
CASES
# What the upstream received (the first request): the route, the key, the form and the recording as M4A.
$python - "$tmp/upstream.log" "$(stat -c %s "$tmp/nihao.m4a")" <<'PY' || fail "the upstream's request was not as sent"
import json, sys
r = json.loads(open(sys.argv[1], encoding="utf-8").readline())
assert r["path"] == "/v1/audio/transcriptions", r["path"]
assert r["authorization"] == "Bearer test-key-123", r["authorization"]
assert r["content_type"] == "multipart/form-data", r["content_type"]
assert r["fields"].get("model") == "whisper-test" and r["fields"].get("response_format") == "json", r["fields"]
assert r["fields"].get("language") == "zh", r["fields"]
f, = r["files"]
assert f["field"] == "file" and f["filename"].endswith(".m4a") and f["type"] == "audio/mp4", f
assert f["head"][8:16] == "66747970", f  # an MP4 file begins with its "ftyp" box
assert f["size"] > 1000, f
print("upstream received: POST %s, Bearer key, model/response_format/language, %s (%s, %d bytes)"
      % (r["path"], f["filename"], f["type"], f["size"]))
PY
stop_service

# --- the uninstaller keeps the data ---
run "$dir/uninstall.exe" /S "_?=$(printf 'C:\\users\\%s\\AppData\\Local\\Programs\\Mirelo' "$user")" ||
    fail "the uninstaller failed"
[ -f "$dir/mirelo-service.exe" ] && fail "mirelo-service.exe is still installed"
[ -f "$dir/onnxruntime.dll" ] && fail "the engine's DLLs are still installed"
[ -f "$data/mirelo-service.db" ] && [ -f "$model/tokens.txt" ] || fail "the silent uninstall removed the user's data"
echo "uninstalled: service and engine removed, history and models kept"
echo PASS
