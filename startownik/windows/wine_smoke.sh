#!/usr/bin/env bash
# startownik.exe under Wine without a display (so it runs in console mode), in a private Wine
# prefix: "--stop" with nothing listening exits 0, and start_server.bat runs with the
# application directory (a path with blanks and parentheses) as its working directory.
# Usage: wine_smoke.sh WINE64 STARTOWNIK_EXE WORK_DIR
set -euo pipefail
WINE64=$1
EXE=$2
WORK=$3
WINESERVER="$(dirname "$WINE64")/wineserver"

mkdir -p "$WORK"
export WINEPREFIX="$WORK/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
# Only the processes of this test's own prefix are ended.
trap '"$WINESERVER" -k >/dev/null 2>&1 || true' EXIT

APP="$WORK/app (x86) dir"
rm -rf "$APP"
mkdir -p "$APP"
cp "$EXE" "$APP/startownik.exe"

# A port nothing listens on, below the ephemeral range, so no test's port-0 listener takes it.
PORT=$(python3 - <<'PY'
import random, socket
lo = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
for _ in range(200):
    p = random.randrange(20000, lo)
    try:
        with socket.socket() as s:
            s.bind(("127.0.0.1", p))
        print(p)
        break
    except OSError:
        pass
PY
)
[ -n "$PORT" ] || { echo "no free port"; exit 1; }
printf '{"port": %s}\n' "$PORT" > "$APP/config.json"

fail() { echo "FAIL: $*"; exit 1; }

# 1. --stop with nothing listening on the port.
rc=0
timeout 120 "$WINE64" "$APP/startownik.exe" --stop >"$WORK/stop.out" 2>&1 || rc=$?
[ "$rc" -eq 0 ] || fail "--stop exited $rc: $(cat "$WORK/stop.out")"
echo "ok: --stop with nothing listening exits 0"

# 2. start_server.bat writes its working directory beside itself.
printf '@cd > "%%~dp0cwd.txt"\r\n' > "$APP/start_server.bat"
timeout 120 "$WINE64" "$APP/startownik.exe" >"$WORK/run.out" 2>"$WORK/run.err" &
launcher=$!
for _ in $(seq 1 600); do
  [ -s "$APP/cwd.txt" ] && break
  kill -0 "$launcher" 2>/dev/null || break
  sleep 0.1
done
[ -s "$APP/cwd.txt" ] || fail "start_server.bat did not run: $(cat "$WORK/run.out" "$WORK/run.err")"
want="Z:$(printf '%s' "$APP" | tr '/' '\\')"
got=$(tr -d '\r\n' < "$APP/cwd.txt")
[ "$got" = "$want" ] || fail "start_server.bat ran in '$got', not in '$want'"
grep -q "Kolvarine startuje (tryb konsolowy)... Panel: http://127.0.0.1:$PORT" "$WORK/run.out" ||
  fail "console message missing: $(cat "$WORK/run.out")"
echo "ok: start_server.bat runs in the application directory; console mode shows the panel address"
"$WINESERVER" -k >/dev/null 2>&1 || true
wait "$launcher" 2>/dev/null || true
