#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD=${KOLVARINE_TEST_BUILD_DIR:-build/test}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKOLVARINE_SANITIZE=ON -DKOLVARINE_LOOPBACK_GUARD=ON
JOBS=${KOLVARINE_JOBS:-$(nproc)}
cmake --build "$BUILD" -j "$JOBS"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export KOLVARINE_LOOPBACK_ONLY=1
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 600 "$@"
