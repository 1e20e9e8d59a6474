#!/usr/bin/env bash
# The HTTP transport on loopback, in one run (release build first):
#  1. GET /api/ping with wrk at 16 and 64 connections, for kolvarine-server, our transport alone
#     (bench_web_transport: web::Server over an App holding only that route), a bare Beast
#     handler answering the same bytes on as many I/O threads, and a bare Poco handler; measured in
#     alternation, REPEAT rounds each, the best round of each reported (load from other
#     processes on the machine distorts the comparison less).
#  2. Resilience: while SLOW slowloris connections (a header byte every 5 s) and IDLE idle
#     keep-alive connections are held open against kolvarine-server, /api/ping at 16
#     connections; the server's RSS and open descriptors before, during and after.
#   bash bench/web/run.sh      (DURATION=5 seconds per measurement, REPEAT=3, SLOW=1000, IDLE=2000)
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${KOLVARINE_BENCH_BUILD_DIR:-build/bench}
DURATION=${DURATION:-5}
REPEAT=${REPEAT:-3}
SLOW=${SLOW:-1000}
IDLE=${IDLE:-2000}
command -v wrk >/dev/null || { echo "wrk is missing: bash scripts/setup.sh" >&2; exit 1; }
# Room for the held connections in this benchmark's own processes only.
ulimit -n "$(ulimit -Hn)"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOLVARINE_TESTS=OFF -DKOLVARINE_BENCH=ON >/dev/null
cmake --build "$BUILD" -j 4 --target kolvarine-server bench_web_transport bench_web_bare bench_web_bare_beast bench_web_holder >/dev/null

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
BASE=$(mktemp -d)
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$BASE"; }
trap cleanup EXIT

OURS=$(free_port)
KOLVARINE_BASE_DIR="$BASE" KOLVARINE_LOOPBACK_ONLY=1 "$BUILD/server/kolvarine-server" --host 127.0.0.1 --port "$OURS" >/dev/null 2>&1 &
OURS_PID=$!
PIDS+=($OURS_PID)
TRANSPORT=$(free_port)
"$BUILD/bench/web/bench_web_transport" "$TRANSPORT" &
PIDS+=($!)
BEAST=$(free_port)
"$BUILD/bench/web/bench_web_bare_beast" "$BEAST" 2 &
PIDS+=($!)
POCO=$(free_port)
"$BUILD/bench/web/bench_web_bare" "$POCO" &
PIDS+=($!)
for port in "$OURS" "$TRANSPORT" "$BEAST" "$POCO"; do
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/api/ping" >/dev/null && break; sleep 0.1; done
done

# "Requests/sec:  81234.56" and the "99%  1.23ms" line of wrk --latency, p99 in milliseconds.
measure() {
  local out rps p99
  out=$(wrk -t 4 -c "$2" -d "${3:-$DURATION}s" --latency "http://127.0.0.1:$1/api/ping")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; printf "%.3f", v}' <<<"$out")
  echo "$rps $p99"
}

# Best of the rounds: the highest requests/s and the lowest p99.
best() { sort -k1,1gr <<<"$1" | head -1 | cut -d' ' -f1; sort -k2,2g <<<"$1" | head -1 | cut -d' ' -f2; }

printf '%-12s %6s %14s %10s\n' server conns requests/s p99_ms
for c in 16 64; do
  declare -A runs=([kolvarine]="" [transport]="" [bare-beast]="" [bare-poco]="")
  for _ in $(seq "$REPEAT"); do
    runs[bare-beast]+="$(measure "$BEAST" "$c")"$'\n'
    runs[kolvarine]+="$(measure "$OURS" "$c")"$'\n'
    runs[transport]+="$(measure "$TRANSPORT" "$c")"$'\n'
    runs[bare-poco]+="$(measure "$POCO" "$c")"$'\n'
  done
  declare -A rps
  for name in bare-beast kolvarine transport bare-poco; do
    { read -r r; read -r p; } < <(best "$(sed '/^$/d' <<<"${runs[$name]}")")
    rps[$name]=$r
    printf '%-12s %6d %14.0f %10s\n' "$name" "$c" "$r" "$p"
  done
  python3 -c "import sys; o,t,b,p=map(float,sys.argv[1:5]); print(f'  at {sys.argv[5]} connections: kolvarine {100*o/b:.1f} % of bare Beast, {100*o/p:.1f} % of bare Poco; transport alone {100*t/b:.1f} % of bare Beast, {100*t/p:.1f} % of bare Poco')" \
    "${rps[kolvarine]}" "${rps[transport]}" "${rps[bare-beast]}" "${rps[bare-poco]}" "$c"
done

rss_mb() { awk '/^VmRSS:/ {printf "%.1f", $2/1024}' "/proc/$1/status"; }
fds() { ls "/proc/$1/fd" | wc -l; }
echo
echo "resilience: $SLOW slowloris and $IDLE idle keep-alive connections held against kolvarine-server"
fds_before=$(fds "$OURS_PID")
rss_before=$(rss_mb "$OURS_PID")
HOLD=$((DURATION * REPEAT + 10))
"$BUILD/bench/web/bench_web_holder" "$OURS" "$SLOW" "$IDLE" "$HOLD" > "$BASE/holder.out" &
HOLDER=$!
PIDS+=($HOLDER)
for _ in $(seq 600); do grep -q ready "$BASE/holder.out" 2>/dev/null && break; sleep 0.1; done
grep -q ready "$BASE/holder.out" || { echo "the holder did not get its connections open" >&2; exit 1; }
# The server's descriptors and RSS, sampled twice a second while the connections are held (the
# holder reopens what the server's deadlines close, so the count dips now and then).
( while kill -0 "$HOLDER" 2>/dev/null; do echo "$(fds "$OURS_PID") $(rss_mb "$OURS_PID")"; sleep 0.5; done ) > "$BASE/samples" &
SAMPLER=$!
held_runs=""
for _ in $(seq "$REPEAT"); do
  held_runs+="$(measure "$OURS" 16)"$'\n'
done
{ read -r held_rps; read -r held_p99; } < <(best "$(sed '/^$/d' <<<"$held_runs")")
worst_p99=$(sed '/^$/d' <<<"$held_runs" | sort -k2,2gr | head -1 | cut -d' ' -f2)
kill "$HOLDER" 2>/dev/null || true
wait "$HOLDER" 2>/dev/null || true
wait "$SAMPLER" 2>/dev/null || true
fds_during=$(sort -k1,1gr "$BASE/samples" | head -1 | cut -d' ' -f1)
peak_rss=$(sort -k2,2gr "$BASE/samples" | head -1 | cut -d' ' -f2)
cat "$BASE/holder.out" | grep holder: || true
sleep 2
fds_after=$(fds "$OURS_PID")
printf '  /api/ping at 16 connections while held: %.0f requests/s, p99 %s ms (worst round %s ms)\n' "$held_rps" "$held_p99" "$worst_p99"
echo "  RSS: ${rss_before} MB before, ${peak_rss} MB peak while held, $(rss_mb "$OURS_PID") MB after"
echo "  open descriptors: $fds_before before, $fds_during at most while held, $fds_after after"
echo "(load average during the run: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores)"
