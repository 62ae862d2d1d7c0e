#!/usr/bin/env bash
# Compiles the AppKit bridge's object library (platform/) against GNUstep's AppKit with clang as
# Objective-C++, with the library target's own sources, include directories and options (the
# warnings as errors among them), links it with GNUstep's AppKit and Foundation, and runs
# AppKitBridgeCheck.mm under a virtual X display (GNUstep's AppKit needs a display to start): with no
# main window, 0. Only GNUstep's own flags and the check's folder are added, so an include path the
# target lacks fails here as it would in a Mac build.
# Proves that the bridge is valid Objective-C++ against a real AppKit API; it does not prove that
# it compiles against Apple's SDK, nor that the main queue delivers (Debian has no libdispatch:
# tests/appkit/dispatch/dispatch.h stands in for it).
#   tests/appkit/check-gnustep.sh CLANGXX SOURCE_DIR WORK_DIR TARGET_DIR "SOURCES" "INCLUDES" "OPTIONS"
# (the last three are |-separated lists of the target's properties)
set -euo pipefail
clangxx=$1 src=$2 work=$3 target_dir=$4
IFS='|' read -r -a sources <<<"$5"
IFS='|' read -r -a includes <<<"$6"
IFS='|' read -r -a options <<<"${7:-}"
for tool in "$clangxx" gnustep-config xvfb-run gcc; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/setup.sh installs it)"; exit 1; }
done
rm -rf "$work" && mkdir -p "$work"
# A sanitizer build's options are the build's, not the bridge's: its runtime is g++'s, not clang's.
target_flags=(-std=c++17 -fvisibility=hidden)
for option in "${options[@]}"; do
    [[ $option == -fsanitize* || $option == -fno-sanitize* ]] || target_flags+=("$option")
done
for dir in "${includes[@]}"; do
    target_flags+=(-I"$dir")
done
# Debian's GNUstep is built for GCC's Objective-C runtime, whose headers live in GCC's own folder.
gnustep_flags=(-x objective-c++ -fobjc-runtime=gcc $(gnustep-config --objc-flags)
               -idirafter "$(gcc -print-file-name=include)" -I"$src/tests/appkit")
cd "$work"
objects=()
for source in "${sources[@]}"; do
    [[ $source == *.mm ]] || continue
    [[ $source == /* ]] || source=$target_dir/$source
    object=$(basename "$source" .mm).o
    "$clangxx" "${gnustep_flags[@]}" "${target_flags[@]}" -c "$source" -o "$object"
    objects+=("$object")
done
((${#objects[@]})) || { echo "the bridge's object library lists no .mm source"; exit 1; }
"$clangxx" "${gnustep_flags[@]}" "${target_flags[@]}" \
    -c "$src/tests/appkit/AppKitBridgeCheck.mm" -o AppKitBridgeCheck.o
"$clangxx" "${objects[@]}" AppKitBridgeCheck.o $(gnustep-config --gui-libs) -o appkit-bridge-check
# GNUstep keeps its defaults under $HOME: a scratch home leaves the real one alone.
HOME=$work xvfb-run -a ./appkit-bridge-check >out.txt 2>err.txt || { cat out.txt err.txt; exit 1; }
cat out.txt
grep -q "AppKitBridgeCheck: NSLog through the bridge" err.txt || { echo "no NSLog line"; cat err.txt; exit 1; }
echo "NSLog line: $(grep "AppKitBridgeCheck: NSLog" err.txt)"
