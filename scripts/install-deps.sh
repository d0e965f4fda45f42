#!/usr/bin/env bash
# Installs every Debian package and npm package that the build, the program and the tests need.
# Safe to run again: apt-get and npm ci skip what is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  clang libclang-rt-14-dev
  libboost1.81-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libbson-dev
  libprotobuf-dev protobuf-compiler libsqlite3-dev sqlite3 libarchive-dev libzstd-dev libbz2-dev
  zlib1g-dev liblzma-dev
  libbrotli-dev brotli libutf8proc-dev libicu-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver
  libgtest-dev libgmock-dev googletest libbenchmark-dev minisign
  xvfb xauth x11-utils libxtst-dev imagemagick dbus-x11 at-spi2-core openssl curl
  nodejs chromium
)
# Debian's nodejs lacks npm, which comes as its own package; other node builds carry it.
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -q
  $sudo_cmd apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# npm projects: the front end and the interoperability peers, each with its committed lockfile.
for dir in web tests/interop tests/e2e tests/network; do
  if [ -f "$dir/package-lock.json" ]; then
    if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    fi
  fi
done
