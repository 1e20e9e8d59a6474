#!/usr/bin/env bash
# The HTTP transport on loopback, in one run (release build first):
#  1. GET /api/ping with wrk at 16, 64 and 256 connections, for kolvarine-server, our transport
#     alone (bench_web_transport: web::Server over an App holding only that route) and a bare
#     Beast handler answering the same bytes on as many I/O threads (2). Measured round by round
#     in alternation, REPEAT rounds; for each: requests/s, p99 latency and the server's CPU time
#     per request (user + system, from /proc), reported as median and spread (min-max) with the
#     load average of the round.
#  2. Pinned: the same, each server and bare Beast confined to the same two cores (taskset), wrk
#     on others; requests/s against bare Beast's.
#  3. Resilience: while SLOW slowloris connections (a header byte every 5 s) and IDLE idle
#     keep-alive connections are held open against kolvarine-server, /api/ping at 16
#     connections; the server's RSS and open descriptors before, during and after.
# With BEFORE_BUILD=<another release build dir> that build's kolvarine-server is measured too,
# interleaved in the same rounds (a before-and-after comparison in one run).
#   bash bench/web/run.sh   (DURATION=5 s per measurement, REPEAT=5, CONNS="16 64 256",
#                            PIN_CORES=2,3 WRK_CORES=4-7, SLOW=1000, IDLE=2000, RESILIENCE=1,
#                            SKIP_BUILD=1 to use the build as it is)
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${KOLVARINE_BENCH_BUILD_DIR:-build/bench}
BEFORE_BUILD=${BEFORE_BUILD:-}
DURATION=${DURATION:-5}
REPEAT=${REPEAT:-5}
CONNS=${CONNS:-16 64 256}
PIN_CORES=${PIN_CORES:-2,3}
WRK_CORES=${WRK_CORES:-4-7}
SLOW=${SLOW:-1000}
IDLE=${IDLE:-2000}
RESILIENCE=${RESILIENCE:-1}
command -v wrk >/dev/null || { echo "wrk is missing: bash scripts/setup.sh" >&2; exit 1; }
# Room for the held connections in this benchmark's own processes only.
ulimit -n "$(ulimit -Hn)"
if [[ "${SKIP_BUILD:-0}" != 1 ]]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOLVARINE_TESTS=OFF -DKOLVARINE_BENCH=ON >/dev/null
  cmake --build "$BUILD" -j "${KOLVARINE_JOBS:-4}" --target kolvarine-server bench_web_transport bench_web_bare_beast bench_web_holder >/dev/null
fi

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
BASE=$(mktemp -d)
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$BASE"; }
trap cleanup EXIT

# start NAME PREFIX COMMAND...: runs a server (PREFIX: "" or a taskset), records NAME's port and pid.
declare -A PORT PID
start() {
  local name=$1 prefix=$2 port
  shift 2
  port=$(free_port)
  mkdir -p "$BASE/$name"
  # shellcheck disable=SC2086
  KOLVARINE_BASE_DIR="$BASE/$name" KOLVARINE_LOOPBACK_ONLY=1 $prefix "$@" "$port" >/dev/null 2>&1 &
  PID[$name]=$!
  PORT[$name]=$port
  PIDS+=($!)
}
ours() { echo "$1/server/kolvarine-server" --host 127.0.0.1 --port; }
PIN="taskset -c $PIN_CORES"
SERVERS=(kolvarine transport bare-beast)
start kolvarine "" $(ours "$BUILD")
start transport "" "$BUILD/bench/web/bench_web_transport"
start bare-beast "" "$BUILD/bench/web/bench_web_bare_beast"
PINNED=(kolvarine@2 bare-beast@2)
start kolvarine@2 "$PIN" $(ours "$BUILD")
start bare-beast@2 "$PIN" "$BUILD/bench/web/bench_web_bare_beast"
if [[ -n "$BEFORE_BUILD" ]]; then
  SERVERS+=(before)
  PINNED+=(before@2)
  start before "" $(ours "$BEFORE_BUILD")
  start before@2 "$PIN" $(ours "$BEFORE_BUILD")
fi
# bare Beast runs 2 I/O threads unless told otherwise, like our transport.
for name in "${!PORT[@]}"; do
  for _ in $(seq 300); do curl -sf "http://127.0.0.1:${PORT[$name]}/api/ping" >/dev/null && break; sleep 0.1; done
done

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# measure NAME CONNS [WRK_PREFIX]: "requests/s p99_ms cpu_us_per_request" of one wrk run.
measure() {
  local name=$1 c=$2 prefix=${3:-} out before after rps p99 n
  before=$(cpu_ticks "${PID[$name]}")
  # shellcheck disable=SC2086
  out=$($prefix wrk -t 4 -c "$c" -d "${DURATION}s" --latency "http://127.0.0.1:${PORT[$name]}/api/ping")
  after=$(cpu_ticks "${PID[$name]}")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  n=$(awk '/requests in/ {print $1}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; printf "%.3f", v}' <<<"$out")
  python3 -c "import os,sys; t=os.sysconf('SC_CLK_TCK'); print(sys.argv[1], sys.argv[2], f'{(int(sys.argv[4])-int(sys.argv[3]))*1e6/t/max(1,int(sys.argv[5])):.2f}')" "$rps" "$p99" "$before" "$after" "$n"
}

RAW="$BASE/raw"
: >"$RAW"
for round in $(seq "$REPEAT"); do
  load=$(cut -d' ' -f1 /proc/loadavg)
  for c in $CONNS; do
    # The order turns each round, so no server always runs first or last.
    names=("${SERVERS[@]}")
    for _ in $(seq $(((round - 1) % ${#names[@]}))); do names=("${names[@]:1}" "${names[0]}"); done
    for name in "${names[@]}"; do echo "free $name $c $round $(measure "$name" "$c") $load" >>"$RAW"; done
  done
  names=("${PINNED[@]}")
  for _ in $(seq $(((round - 1) % ${#names[@]}))); do names=("${names[@]:1}" "${names[0]}"); done
  for name in "${names[@]}"; do echo "pinned $name 64 $round $(measure "$name" 64 "taskset -c $WRK_CORES") $load" >>"$RAW"; done
done

python3 - "$RAW" <<'EOF'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
runs = {}
for mode, name, c, rnd, rps, p99, cpu, load in rows:
    runs.setdefault((mode, name, int(c)), []).append((float(rps), float(p99), float(cpu), float(load)))
def med(v): return statistics.median(v)
def spread(v): return f"{min(v):.0f}-{max(v):.0f}" if max(v) >= 100 else f"{min(v):.2f}-{max(v):.2f}"
print(f"{'mode':7} {'server':13} {'conns':>5} {'req/s median':>12} {'(min-max)':>17} {'p99 ms':>7} {'(min-max)':>12} {'CPU us/req':>10} {'(min-max)':>12} {'load':>10}")
for (mode, name, c), v in sorted(runs.items(), key=lambda kv: (kv[0][0] != 'free', kv[0][2], kv[0][1])):
    r, p, u, l = zip(*v)
    print(f"{mode:7} {name:13} {c:5d} {med(r):12.0f} {spread(r):>17} {med(p):7.3f} {spread(p):>12} {med(u):10.2f} {spread(u):>12} {min(l):4.1f}-{max(l):4.1f}")
print()
for (mode, name, c), v in sorted(runs.items()):
    base = ('free', 'bare-beast', c) if mode == 'free' else ('pinned', 'bare-beast@2', c)
    if name.startswith('bare-beast') or base not in runs: continue
    r = med([x[0] for x in v]); br = med([x[0] for x in runs[base]])
    u = med([x[2] for x in v]); bu = med([x[2] for x in runs[base]])
    print(f"  {mode} {name} at {c}: {r/br:.2f} x bare Beast's requests/s, {u/bu:.2f} x its CPU per request")
EOF

if [[ "$RESILIENCE" == 1 ]]; then
  OURS_PID=${PID[kolvarine]}
  OURS=${PORT[kolvarine]}
  rss_mb() { awk '/^VmRSS:/ {printf "%.1f", $2/1024}' "/proc/$1/status"; }
  fds() { ls "/proc/$1/fd" | wc -l; }
  echo
  echo "resilience: $SLOW slowloris and $IDLE idle keep-alive connections held against kolvarine-server"
  fds_before=$(fds "$OURS_PID")
  rss_before=$(rss_mb "$OURS_PID")
  HOLD=$((DURATION * 3 + 10))
  "$BUILD/bench/web/bench_web_holder" "$OURS" "$SLOW" "$IDLE" "$HOLD" >"$BASE/holder.out" &
  HOLDER=$!
  PIDS+=($HOLDER)
  for _ in $(seq 600); do grep -q ready "$BASE/holder.out" 2>/dev/null && break; sleep 0.1; done
  grep -q ready "$BASE/holder.out" || { echo "the holder did not get its connections open" >&2; exit 1; }
  # The server's descriptors and RSS, sampled twice a second while the connections are held (the
  # holder reopens what the server's deadlines close, so the count dips now and then).
  ( while kill -0 "$HOLDER" 2>/dev/null; do echo "$(fds "$OURS_PID") $(rss_mb "$OURS_PID")"; sleep 0.5; done ) >"$BASE/samples" &
  SAMPLER=$!
  held_runs=""
  for _ in 1 2 3; do held_runs+="$(measure kolvarine 16)"$'\n'; done
  kill "$HOLDER" 2>/dev/null || true
  wait "$HOLDER" 2>/dev/null || true
  wait "$SAMPLER" 2>/dev/null || true
  fds_during=$(sort -k1,1gr "$BASE/samples" | head -1 | cut -d' ' -f1)
  peak_rss=$(sort -k2,2gr "$BASE/samples" | head -1 | cut -d' ' -f2)
  grep holder: "$BASE/holder.out" || true
  sleep 2
  fds_after=$(fds "$OURS_PID")
  sed '/^$/d' <<<"$held_runs" | python3 -c "import sys, statistics as s; v=[l.split() for l in sys.stdin]; r=[float(x[0]) for x in v]; p=[float(x[1]) for x in v]; print(f'  /api/ping at 16 connections while held: {s.median(r):.0f} requests/s (min {min(r):.0f}), p99 median {s.median(p):.3f} ms (worst {max(p):.3f} ms)')"
  echo "  RSS: ${rss_before} MB before, ${peak_rss} MB peak while held, $(rss_mb "$OURS_PID") MB after"
  echo "  open descriptors: $fds_before before, $fds_during at most while held, $fds_after after"
fi
echo "(load average at the end: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores)"
