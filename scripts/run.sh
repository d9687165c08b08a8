#!/usr/bin/env bash
# Installs what is missing, builds and starts the application. The application itself starts its speech service
# (build/service/mirelo-service) when the service address is on this machine and nothing answers there, and stops
# it when it quits; the service's settings file is .env in its data folder (~/.local/state/mirelo-service/.env).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
exec build/src/mirelo "$@"
