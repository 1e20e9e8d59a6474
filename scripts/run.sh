#!/usr/bin/env bash
# Builds Kolvarine, installs its application directory into build/app and starts the server in
# the foreground (Ctrl+C stops it). The port: KOLVARINE_PORT when set, else "port" of
# build/app/config.json (8018 by default); a config.json made by the first install takes
# KOLVARINE_PORT as its port. KOLVARINE_JOBS limits the build's parallel jobs (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -n "${KOLVARINE_PORT:-}" ] && ! [[ "$KOLVARINE_PORT" =~ ^[0-9]{1,5}$ && "$KOLVARINE_PORT" -ge 1 && "$KOLVARINE_PORT" -le 65535 ]]; then
  echo "run.sh: KOLVARINE_PORT must be a port number from 1 to 65535, not '$KOLVARINE_PORT'" >&2
  exit 64
fi
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOLVARINE_TESTS=OFF -DKOLVARINE_BENCH=OFF
JOBS=${KOLVARINE_JOBS:-$(nproc)}
cmake --build build/release -j "$JOBS"
cmake --install build/release --prefix build/app >/dev/null
APP=build/app
PORT=${KOLVARINE_PORT:-$(python3 -c 'import json,sys; print(int(json.load(open(sys.argv[1])).get("port", 8018)))' "$APP/config.json" 2>/dev/null || echo 8018)}
exec "$APP/kolvarine-server" --host "${KOLVARINE_HOST:-0.0.0.0}" --port "$PORT"
