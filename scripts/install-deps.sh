#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the tools and the program need.
# Idempotent and quiet when everything is already there.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build pkg-config ccache git
  libgtest-dev libgmock-dev googletest libbenchmark-dev plocate inotify-tools fdupes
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
