#!/usr/bin/env bash
# Writes the report tests' fixture documents and renders their pages to PNG for a look by eye:
#   wydruki/tests/render_fixtures.sh [build dir, default build/test] [output dir, default /tmp/kolvarine-pdf]
# Needs poppler-utils (pdftoppm), installed by scripts/setup.sh.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build/test}
OUT=${2:-/tmp/kolvarine-pdf}
mkdir -p "$OUT"
KOLVARINE_PDF_OUT="$OUT" TZ=Europe/Warsaw "$BUILD/wydruki/wydruki_tests" --gtest_filter='*Poppler*:Report*' >/dev/null
for pdf in "$OUT"/*.pdf; do
  pdftoppm -r 80 -png "$pdf" "${pdf%.pdf}"
done
ls "$OUT"
