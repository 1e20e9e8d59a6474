#!/usr/bin/env bash
# Builds every libFuzzer target with clang-14 (AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs each for a given time.
#
#   bash scripts/fuzz.sh [SECONDS] [TARGET ...]
#
# SECONDS: run time of each target (default 600). TARGET: names of targets (default: all, as
# `bash scripts/fuzz.sh --list` prints them). KOLVARINE_FUZZ_PARALLEL: targets run at once
# (default 4), each under `nice -n 19`; KOLVARINE_FUZZ_MAX_LEN: the largest input libFuzzer makes
# (its default: 4096 bytes, or the largest seed).
#
# Everything stays in build/fuzz/ (KOLVARINE_FUZZ_DIR names another folder): the build,
# corpus/<target>/ (the growing corpus, kept between runs), seeds/<target>/ (the target's seeds,
# rewritten on every run), crashes/<target>/ (inputs that crashed, hung over 1 s or allocated
# over 256 MB) and logs/<target>.log. At the end it prints, per target, the coverage (cov) and
# features (ft) at start and end and what was found.
# Replay one input with: build/fuzz/<module>/<target> FILE
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -eq 0 ]; then SUDO=(); else SUDO=(sudo); fi
missing=()
for p in clang-14 libclang-rt-14-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "fuzz: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${SUDO[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
  "${SUDO[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
fi
bash scripts/setup.sh

OUT=${KOLVARINE_FUZZ_DIR:-build/fuzz}
JOBS=${KOLVARINE_JOBS:-$(nproc)}
PARALLEL=${KOLVARINE_FUZZ_PARALLEL:-4}
# Coverage instrumentation for every library the targets load, not only the targets' own code.
cmake -S . -B "$OUT" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DKOLVARINE_FUZZ=ON -DKOLVARINE_SANITIZE=ON -DKOLVARINE_LOOPBACK_GUARD=ON \
  -DKOLVARINE_TESTS=OFF -DKOLVARINE_BENCH=OFF >/dev/null

mapfile -t ALL < <(cmake --build "$OUT" --target help | sed -n 's/^\([a-z_]*_fuzz\): .*/\1/p' | sort)
if [ "${1:-}" = "--list" ]; then
  printf '%s\n' "${ALL[@]}"
  exit 0
fi
SECONDS_EACH=${1:-600}
shift || true
TARGETS=("$@")
[ ${#TARGETS[@]} -gt 0 ] || TARGETS=("${ALL[@]}")

cmake --build "$OUT" -j "$JOBS" --target "${TARGETS[@]}"

# A small quarantine keeps AddressSanitizer's own memory out of the 256 MB limit of a target.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:quarantine_size_mb=16}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export KOLVARINE_LOOPBACK_ONLY=1
# The targets that write files (dump files, site folders, the import's database) do it in
# memory when they can.
[ -w /dev/shm ] && export TMPDIR=/dev/shm

run_one() {
  local t=$1 exe
  exe=$(find "$OUT" -type f -name "$t" -perm -u+x | head -n 1)
  mkdir -p "$OUT/corpus/$t" "$OUT/crashes/$t" "$OUT/logs"
  rm -rf "$OUT/seeds/$t"
  mkdir -p "$OUT/seeds/$t"
  # Extra seeds besides the target's own: the page templates for the template engine.
  local extra=()
  [ "$t" = tmpl_fuzz ] && extra=(templates)
  # -fork keeps the run going after a finding, so one crash does not end the target's time.
  KOLVARINE_FUZZ_SEEDS="$OUT/seeds/$t" nice -n 19 "$exe" -fork=1 -ignore_crashes=1 -ignore_timeouts=1 \
    -ignore_ooms=1 ${KOLVARINE_FUZZ_MAX_LEN:+-max_len=$KOLVARINE_FUZZ_MAX_LEN} -max_total_time="$SECONDS_EACH" \
    -rss_limit_mb=256 -malloc_limit_mb=256 -timeout=1 \
    -artifact_prefix="$OUT/crashes/$t/" "$OUT/corpus/$t" "$OUT/seeds/$t" "${extra[@]}" \
    >"$OUT/logs/$t.log" 2>&1 || true
}

echo "fuzz: ${#TARGETS[@]} targets, ${SECONDS_EACH} s each, ${PARALLEL} at once; logs in $OUT/logs/"
running=0
for t in "${TARGETS[@]}"; do
  if [ "$running" -ge "$PARALLEL" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$t" &
  running=$((running + 1))
done
wait || true

echo
printf '%-32s %14s %14s %8s %s\n' target "cov/ft start" "cov/ft end" corpus findings
for t in "${TARGETS[@]}"; do
  log="$OUT/logs/$t.log"
  start=$(grep -m1 -o 'cov: [0-9]* ft: [0-9]*' "$log" | awk '{print $2 "/" $4}' || true)
  end=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -n 1 | awk '{print $2 "/" $4}' || true)
  found=$(find "$OUT/crashes/$t" -type f | wc -l)
  printf '%-32s %14s %14s %8s %s\n' "$t" "${start:--}" "${end:--}" "$(find "$OUT/corpus/$t" -type f | wc -l)" "$found"
done
if find "$OUT/crashes" -type f | grep -q .; then
  echo "fuzz: findings in $OUT/crashes/"
  exit 1
fi
