#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, when missing.
set -euo pipefail
# clang and its runtimes build the fuzz targets (the deliverables build with g++); python3
# runs the check that installed headers declare only what the library exports; curl is
# the second client of the HTTP server tests. The GUI toolkit builds on Xlib with MIT-SHM
# (libx11-dev, libxext-dev); its real-window tests run under Xvfb (xvfb, xauth) and type
# and click through XTest (libxtst-dev).
# Extra package names may be given as arguments (the benchmark script adds its peers).
packages=(g++ cmake ninja-build pkg-config python3 libgtest-dev libgmock-dev googletest
    clang libclang-rt-14-dev curl libx11-dev libxext-dev libxtst-dev xvfb xauth "$@")
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -q
    $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
