#!/usr/bin/env bash
# Installs what building, testing and the demo need on a fresh Debian 12 machine (as root).
# On a Mac it installs nothing: it checks for the Xcode command line tools, CMake and a JDK 17 or
# later, and says what is missing and how to install it.
set -euo pipefail
if [[ $(uname -s) == Darwin ]]; then
    missing=0
    if ! xcode-select -p >/dev/null 2>&1; then
        echo "missing: the Xcode command line tools (clang, the macOS SDK): run xcode-select --install"
        missing=1
    fi
    if ! command -v cmake >/dev/null; then
        echo "missing: CMake 3.20 or later: brew install cmake, or the installer from cmake.org"
        missing=1
    fi
    if ! /usr/libexec/java_home -v 17+ >/dev/null 2>&1; then
        echo "missing: a JDK 17 or later: brew install openjdk@17, or any JDK 17+ installer" \
             "(/usr/libexec/java_home -V lists the JDKs it finds)"
        missing=1
    fi
    if ! command -v clang-format >/dev/null; then
        echo "optional: clang-format (brew install clang-format) checks the formatting"
    fi
    if [[ ! -e /opt/homebrew/lib/libgtest.a && ! -e /usr/local/lib/libgtest.a ]]; then
        echo "optional: GoogleTest (brew install googletest) for the C++ tests that run on a Mac"
    fi
    exit "$missing"
fi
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
