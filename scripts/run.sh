#!/usr/bin/env bash
# Builds Kolvarine, installs its application directory into build/app and starts the server
# on the port of config.json (8018 by default).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOLVARINE_TESTS=OFF -DKOLVARINE_BENCH=OFF
cmake --build build/release -j "$(nproc)"
cmake --install build/release --prefix build/app >/dev/null
APP=build/app
PORT=$(python3 -c 'import json,sys; print(int(json.load(open(sys.argv[1])).get("port", 8018)))' "$APP/config.json" 2>/dev/null || echo 8018)
exec "$APP/kolvarine-server" --host "${KOLVARINE_HOST:-0.0.0.0}" --port "$PORT"
