#!/usr/bin/env bash
# Measures GET /api/ping over loopback with wrk at 16 and 64 connections, for kolvarine-server and
# for a bare Poco handler answering the same bytes, in one run. Builds both in release mode first.
#   bash bench/web/run.sh      (DURATION=5 seconds per measurement, REPEAT=3 rounds by default)
# The two servers are measured in alternation, REPEAT rounds each; the best round of each is
# reported, so that load from other processes on the machine distorts the comparison less.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${KOLVARINE_BENCH_BUILD_DIR:-build/bench}
DURATION=${DURATION:-5}
REPEAT=${REPEAT:-3}
command -v wrk >/dev/null || { echo "wrk is missing: bash scripts/setup.sh" >&2; exit 1; }
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOLVARINE_TESTS=OFF -DKOLVARINE_BENCH=ON >/dev/null
cmake --build "$BUILD" -j 6 --target kolvarine-server bench_web_bare >/dev/null

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
BASE=$(mktemp -d)
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$BASE"; }
trap cleanup EXIT

OURS=$(free_port)
KOLVARINE_BASE_DIR="$BASE" KOLVARINE_LOOPBACK_ONLY=1 "$BUILD/server/kolvarine-server" --host 127.0.0.1 --port "$OURS" >/dev/null &
PIDS+=($!)
BARE=$(free_port)
"$BUILD/bench/web/bench_web_bare" "$BARE" &
PIDS+=($!)
for port in "$OURS" "$BARE"; do
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/api/ping" >/dev/null && break; sleep 0.1; done
done

# "Requests/sec:  81234.56" and the "99%  1.23ms" line of wrk --latency, p99 in milliseconds.
measure() {
  local out rps p99
  out=$(wrk -t 4 -c "$2" -d "${DURATION}s" --latency "http://127.0.0.1:$1/api/ping")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; printf "%.3f", v}' <<<"$out")
  echo "$rps $p99"
}

# Best of the rounds: the highest requests/s and the lowest p99.
best() { sort -k1,1gr <<<"$1" | head -1 | cut -d' ' -f1; sort -k2,2g <<<"$1" | head -1 | cut -d' ' -f2; }

printf '%-12s %6s %14s %10s\n' server conns requests/s p99_ms
for c in 16 64; do
  bare_runs="" our_runs=""
  for _ in $(seq "$REPEAT"); do
    bare_runs+="$(measure "$BARE" "$c")"$'\n'
    our_runs+="$(measure "$OURS" "$c")"$'\n'
  done
  { read -r bare_rps; read -r bare_p99; } < <(best "$(sed '/^$/d' <<<"$bare_runs")")
  { read -r our_rps; read -r our_p99; } < <(best "$(sed '/^$/d' <<<"$our_runs")")
  printf '%-12s %6d %14.0f %10s\n' bare-poco "$c" "$bare_rps" "$bare_p99"
  printf '%-12s %6d %14.0f %10s\n' kolvarine "$c" "$our_rps" "$our_p99"
  python3 -c "import sys; b,o=float(sys.argv[1]),float(sys.argv[2]); print(f'  cost of our layer at {sys.argv[3]} connections: {100*(1-o/b):.1f} % of the bare throughput')" "$bare_rps" "$our_rps" "$c"
done
echo "(load average during the run: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores)"
