#!/usr/bin/env bash
# Installs everything the build, the server and the tests need on Debian 12.
# Quick when all is already there: apt is asked only for packages that are missing.
set -euo pipefail

PACKAGES=(
  # toolchain and test frameworks
  g++ cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  libpoco-dev libboost1.81-dev libsqlite3-dev nlohmann-json3-dev libpugixml-dev libicu-dev
  libcurl4-openssl-dev libssl-dev libspdlog-dev libfmt-dev
  libcairo2-dev libpango1.0-dev libfontconfig-dev fonts-dejavu-core
  # runtime tools used by the system and its tests
  iputils-ping sqlite3 openssl ca-certificates tzdata
  # PDF checks of the report tests (pdfinfo, pdffonts, pdftotext, pdftoppm)
  poppler-utils
  # front end (copied into static/vendor/ by the install step) and the browser of the page tests
  libjs-bootstrap5 libjs-leaflet chromium
  # Windows build of the tray launcher (cross compiler) and its smoke test
  g++-mingw-w64-x86-64-posix wine64
  # benchmarks
  wrk python3 python3-jinja2 python3-reportlab
  # browser tests (driven by npm playwright-core, see below) and the network-namespace tests
  nodejs util-linux iproute2
)

if [ "$(id -u)" -eq 0 ]; then SUDO=(); else SUDO=(sudo); fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# npm comes with some Node.js builds and is a Debian package of its own with others.
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Wait for another apt run (a parallel build on the same machine) instead of failing.
  "${SUDO[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
  "${SUDO[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
fi

# Browser tests: playwright-core from npm, at the version package-lock.json pins. It drives the
# chromium installed above; no browser is downloaded. npm ci runs only when the lock file changed.
BROWSER_TESTS="$(cd "$(dirname "$0")/.." && pwd)/tests/e2e/browser"
if ! cmp -s "$BROWSER_TESTS/package-lock.json" "$BROWSER_TESTS/node_modules/.installed-lock.json"; then
  echo "setup: installing the browser test packages (npm ci)"
  (cd "$BROWSER_TESTS" && npm ci --no-audit --no-fund --ignore-scripts)
  cp "$BROWSER_TESTS/package-lock.json" "$BROWSER_TESTS/node_modules/.installed-lock.json"
fi

# The report fonts are installation data: copied from Debian's fonts-dejavu-core into static/fonts/,
# from where the application directory gets them. Nothing reads the system folder at run time.
fonts="$(cd "$(dirname "$0")/.." && pwd)/static/fonts"
mkdir -p "$fonts"
for f in DejaVuSans.ttf DejaVuSans-Bold.ttf; do
  if ! cmp -s "/usr/share/fonts/truetype/dejavu/$f" "$fonts/$f"; then
    cp "/usr/share/fonts/truetype/dejavu/$f" "$fonts/$f"
  fi
done
