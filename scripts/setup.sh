#!/usr/bin/env bash
# Installs on a fresh Debian 12 machine (as root) what one command needs, or with no argument what
# every command needs:
#   scripts/setup.sh demo     building the library, the jars and the demo (scripts/demo.sh)
#   scripts/setup.sh test     every test of scripts/test.sh: the builds, the fuzz run, the AppKit check
#   scripts/setup.sh fuzz     the libFuzzer targets (fuzz/run.sh)
#   scripts/setup.sh bench    the benchmarks, strace and callgrind (scripts/bench.sh)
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
# Configuring build-plain (the demo's build too) looks for GoogleTest, since the tests are on.
build=(cmake make g++ openjdk-17-jdk-headless libgtest-dev libgmock-dev)
# clang with its libFuzzer and sanitizer runtimes.
fuzz=(clang libclang-rt-14-dev)
# junit5: the Java-side tests; clang-format: the format test; clang: the fuzz targets and the
# Apple configure check; libgnustep-gui-dev, the cairo back end and xvfb: the Objective-C++
# bridge is compiled against GNUstep's AppKit and run on a virtual display (tests/appkit/).
# maven and the plugins it needs offline (in /usr/share/maven-repo): the test maven_viewer builds a
# viewer project against the installed Maven repository (tests/maven/).
maven=(maven libmaven-resources-plugin-java libmaven-compiler-plugin-java libsurefire-java
    libmaven-jar-plugin-java libexec-maven-plugin-java)
test=(junit5 clang-format "${fuzz[@]}" libgnustep-gui-dev gnustep-back0.29-cairo xvfb xauth "${maven[@]}")
# strace counts a trace record's system calls, valgrind (callgrind and its header) the
# instructions of each path.
bench=(libbenchmark-dev strace valgrind)
packages=("${build[@]}")
case ${1:-all} in
demo) ;;
test) packages+=("${test[@]}") ;;
fuzz) packages+=("${fuzz[@]}") ;;
bench) packages+=("${bench[@]}") ;;
all) packages+=("${test[@]}" "${bench[@]}") ;;
*)
    echo "usage: scripts/setup.sh [demo|test|fuzz|bench]" >&2
    exit 2
    ;;
esac
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "=== Installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
