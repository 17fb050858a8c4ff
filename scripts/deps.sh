#!/bin/sh
# Installs the Debian packages the build and the tests need; quick when they are present.
set -eu
packages="build-essential cmake ninja-build pkg-config git clang-format openssl ca-certificates
  libboost1.81-dev libcurl4-openssl-dev libssl-dev libbrotli-dev googletest
  nlohmann-json3-dev zlib1g-dev libpng-dev chromium libwebkit2gtk-4.1-dev
  xvfb xdotool wmctrl openbox imagemagick x11-utils libxtst-dev python3
  g++-mingw-w64-x86-64-posix mingw-w64-tools wine wine64 icoutils
  clang libclang-rt-14-dev"
missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends $missing
fi

# The Windows build cross-compiles libcurl and the Brotli decoder from Debian's own source
# packages, unpacked once into build/deb-src (see cmake/WindowsCross.cmake).
src_list=/etc/apt/sources.list.d/pl-helpdock-src.sources
if ! grep -rqs "deb-src" /etc/apt/sources.list /etc/apt/sources.list.d/ ; then
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources > "$src_list"
    else
        sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list > "${src_list%.sources}.list"
    fi
    apt-get update -qq
fi
mkdir -p build/deb-src
cd build/deb-src
# brotli from the release suite: the security suite's version is not always served.
for spec in curl:curl-7 brotli/bookworm:brotli-1; do
    ls -d "${spec#*:}"*/ >/dev/null 2>&1 || apt-get source -qq "${spec%%:*}"
done
