#!/usr/bin/env bash
# Installs what building, testing and the demo need on a fresh Debian 12 machine (as root).
set -euo pipefail
# libgnustep-gui-dev, the cairo back end and xvfb: the Objective-C++ bridge is compiled against
# GNUstep's AppKit and run on a virtual display (tests/appkit/).
packages=(cmake make g++ openjdk-17-jdk-headless junit5 googletest libgtest-dev libgmock-dev
          libbenchmark-dev clang clang-format libclang-rt-14-dev strace
          libgnustep-gui-dev gnustep-back0.29-cairo xvfb xauth)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
