#!/usr/bin/env bash
# Compiles jni/AppKitBridge.mm against GNUstep's AppKit with clang as Objective-C++ and the warnings
# as errors, links it with GNUstep's AppKit and Foundation, and runs AppKitBridgeCheck.mm under a
# virtual X display (GNUstep's AppKit needs a display to start): with no main window, 0.
# Proves that the bridge is valid Objective-C++ against a real AppKit API; it does not prove that
# it compiles against Apple's SDK, nor that the main queue delivers (Debian has no libdispatch:
# tests/appkit/dispatch/dispatch.h stands in for it).
#   tests/appkit/check-gnustep.sh CLANGXX SOURCE_DIR WORK_DIR
set -euo pipefail
clangxx=$1 src=$2 work=$3
for tool in "$clangxx" gnustep-config xvfb-run gcc; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/setup.sh installs it)"; exit 1; }
done
rm -rf "$work" && mkdir -p "$work"
# Debian's GNUstep is built for GCC's Objective-C runtime, whose headers live in GCC's own folder.
flags=(-x objective-c++ -std=c++17 -Wall -Wextra -Werror -fobjc-runtime=gcc $(gnustep-config --objc-flags)
       -idirafter "$(gcc -print-file-name=include)" -I"$src" -I"$src/tests/appkit")
cd "$work"
"$clangxx" "${flags[@]}" -c "$src/jni/AppKitBridge.mm" -o AppKitBridge.o
"$clangxx" "${flags[@]}" -c "$src/tests/appkit/AppKitBridgeCheck.mm" -o AppKitBridgeCheck.o
"$clangxx" AppKitBridge.o AppKitBridgeCheck.o $(gnustep-config --gui-libs) -o appkit-bridge-check
# GNUstep keeps its defaults under $HOME: a scratch home leaves the real one alone.
HOME=$work xvfb-run -a ./appkit-bridge-check >out.txt 2>err.txt || { cat out.txt err.txt; exit 1; }
cat out.txt
grep -q "AppKitBridgeCheck: NSLog through the bridge" err.txt || { echo "no NSLog line"; cat err.txt; exit 1; }
echo "NSLog line: $(grep "AppKitBridgeCheck: NSLog" err.txt)"
