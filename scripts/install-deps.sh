#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the tools and the program need.
# Idempotent and quiet when everything is already there.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build pkg-config ccache git
  libgtest-dev libgmock-dev googletest libbenchmark-dev plocate inotify-tools
  libsqlite3-dev sqlite3
  nlohmann-json3-dev libfmt-dev
  libicu-dev libuchardet-dev
  zlib1g-dev liblz4-dev libzstd-dev libbrotli-dev libbz2-dev liblzma-dev
  libexpat1-dev
  libre2-dev libpcre2-dev
  libstemmer-dev libroaring-dev
  libasio-dev libcpp-httplib-dev libcurl4-openssl-dev libssl-dev
  libpng-dev libjpeg-dev libwebp-dev libtiff-dev libgif-dev
  libpoppler-cpp-dev
  unicode-data python3-jieba
  curl ca-certificates
  clang libclang-rt-14-dev
  mold
)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The browser front end and its browser test: Debian's chromium, a virtual display and key
# injection for the desktop checks; the npm packages from the lock file (no browser download).
FRONT_PKGS=(nodejs chromium xvfb xdotool libx11-dev)
# npm comes with some Node.js packages; Debian's own nodejs needs its npm package.
command -v npm >/dev/null 2>&1 || FRONT_PKGS+=(npm)
front_missing=()
for p in "${FRONT_PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || front_missing+=("$p")
done
if [ ${#front_missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${front_missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${front_missing[@]}" >/dev/null
fi
FRONTEND_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/frontend"
if [ ! -d "$FRONTEND_DIR/node_modules" ] || [ "$FRONTEND_DIR/package-lock.json" -nt "$FRONTEND_DIR/node_modules/.package-lock.json" ]; then
  (cd "$FRONTEND_DIR" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi
