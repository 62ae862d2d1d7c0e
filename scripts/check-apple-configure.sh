#!/usr/bin/env bash
# Configures the Apple branch on this Linux machine (clang, no SDK: nothing is compiled) and checks
# in the generated build files what a Mac build would use: the universal architectures, deployment
# target 10.13, hidden visibility for C++ and Objective-C++, -Werror, the five frameworks, the
# exported symbols list with its 14 names, undefined symbols an error, the @rpath install name of
# libqvelKVMIO.so, the libqvelKVMIO.dylib link at install and a .zip package. Then that
# CMAKE_OSX_ARCHITECTURES overrides the architectures, and that a toolchain file naming Darwin gets the
# same defaults.
#   scripts/check-apple-configure.sh [WORK_DIR]        (default: build-apple-configure)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$src/build-apple-configure}
jdk=${JAVA_HOME:-$(dirname "$(dirname "$(readlink -f "$(command -v javac)")")")}
# The preset apple-configure (CMakePresets.json): no Mac tools here, so the compiler checks are
# skipped, install_name_tool is a stand-in, and the JNI headers are the Linux JDK's.
configure=(cmake -S "$src" --preset apple-configure -B "$work" -DJAVA_HOME="$jdk")
rm -rf "$work"
echo "+ ${configure[*]}"
"${configure[@]}" >"$work.log" 2>&1 || { cat "$work.log"; exit 1; }

failures=0
expect() { # expect FILE REGEX WHAT
    if grep -Eq -- "$2" "$1"; then
        echo "ok: $3"
    else
        echo "FAILED: $3 (no /$2/ in ${1#"$work"/})"
        failures=$((failures + 1))
    fi
}
link=$work/jni/CMakeFiles/qvelKVMIO.dir/link.txt
flags=$work/jni/CMakeFiles/qvelKVMIO.dir/flags.make
expect "$link" "-arch arm64 -arch x86_64 " "a universal library by default"
expect "$link" "-mmacosx-version-min=10[.]13 " "deployment target 10.13 by default"
for framework in ApplicationServices AppKit CoreFoundation Foundation Carbon; do
    expect "$link" "-framework $framework( |$)" "links the $framework framework"
done
expect "$link" "-exported_symbols_list -Xlinker $work/jni/libqvelKVMIO[.]exported " "exports only what the list names"
expect "$link" "-undefined -Xlinker error " "undefined symbols are an error"
expect "$link" "-o [.][.]/lib/libqvelKVMIO[.]so -install_name @rpath/libqvelKVMIO[.]so " \
    "the file is libqvelKVMIO.so, with an @rpath install name"
expect "$flags" "^OBJCXX_FLAGS = .*-fvisibility=hidden .*-Werror" "Objective-C++ hidden, warnings are errors"
expect "$flags" "^CXX_FLAGS = .*-fvisibility=hidden .*-Werror" "C++ hidden, warnings are errors"
bridge=$work/platform/CMakeFiles/qvel_appkit_bridge.dir/flags.make
expect "$bridge" "^OBJCXX_INCLUDES = .*-I$src( |$)" "the AppKit bridge compiles with the project root on its include path"
expect "$bridge" "^OBJCXX_FLAGS = .*-fvisibility=hidden .*-Werror" "the AppKit bridge hidden, warnings are errors"
expect "$work/jni/cmake_install.cmake" "CREATE_LINK libqvelKVMIO[.]so .*/lib/libqvelKVMIO[.]dylib" \
    "install adds the libqvelKVMIO.dylib link"
expect "$work/CPackConfig.cmake" 'CPACK_GENERATOR "ZIP"' "cpack makes a .zip"
expect "$work.log" "Not configured here: the tests that need the virtual login session" \
    "says which tests it leaves out"
cmake -DEXPORTED="$work/jni/libqvelKVMIO.exported" -DMAP="$work/jni/libqvelKVMIO.map" \
    -P "$src/cmake/CheckExportLists.cmake" || failures=$((failures + 1))
echo "--- $link"
cat "$link"

"${configure[@]}" -DCMAKE_OSX_ARCHITECTURES=arm64 >"$work.log" 2>&1 || { cat "$work.log"; exit 1; }
expect "$link" "-arch arm64 -mmacosx" "CMAKE_OSX_ARCHITECTURES=arm64 builds arm64 alone"

# The usual way to cross-build or to build in CI: a toolchain file names Darwin, which CMake reads
# only inside project(). No preset here: the file alone must give the defaults.
toolchain=$work-toolchain.cmake
cat >"$toolchain" <<TOOLCHAIN
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_OBJCXX_COMPILER clang++)
set(CMAKE_OSX_SYSROOT /)
set(CMAKE_INSTALL_NAME_TOOL /bin/true)
TOOLCHAIN
rm -rf "$work"
cmake -S "$src" -B "$work" -G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DJAVA_HOME="$jdk" \
    >"$work.log" 2>&1 || { cat "$work.log"; exit 1; }
expect "$link" "-arch arm64 -arch x86_64 " "with a toolchain file: a universal library by default"
expect "$link" "-mmacosx-version-min=10[.]13 " "with a toolchain file: deployment target 10.13 by default"
((failures == 0)) || { echo "$failures check(s) failed"; exit 1; }
