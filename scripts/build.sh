#!/usr/bin/env bash
# Configures and builds one target into build/<target>/.
#
#   scripts/build.sh linux-x64 | linux-x64-asan | win32-ia32 | win32-x64 [CMAKE_ARGS...]
#
# Arguments after the target go to CMake's configure step, which then runs
# even in a configured folder (-DBUILD_TESTING=OFF builds the add-ons alone).
# BUILD_DIR overrides the folder (for a second build beside the usual one).
# Any configure or build error fails the script with the tool's own message.
# A build folder configured for another source tree (a copied or moved
# checkout) is configured afresh for this one: its generated files would
# otherwise build, and report on, the other tree.
set -euo pipefail
cd "$(dirname "$0")/.."
target="${1:?usage: $0 linux-x64|linux-x64-asan|win32-ia32|win32-x64 [CMAKE_ARGS...]}"
shift
args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
case "$target" in
  # The shipped Linux add-ons: against Debian 11's glibc and C++ runtime.
  linux-x64) args+=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/linux-debian11.cmake") ;;
  linux-x64-asan) args=(-DCMAKE_BUILD_TYPE=Debug -DADDON_SANITIZE=ON) ;;
  win32-ia32) args+=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-i686.cmake") ;;
  win32-x64) args+=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-x86_64.cmake") ;;
  *) echo "unknown target: $target" >&2; exit 2 ;;
esac
dir="${BUILD_DIR:-build/$target}"
mkdir -p "$dir"
cache="$dir/CMakeCache.txt"
if [ -f "$cache" ]; then
  # The cache records the source tree and the folder it was made for.
  made_for_source=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$cache")
  made_in=$(sed -n 's/^CMAKE_CACHEFILE_DIR:INTERNAL=//p' "$cache")
  if [ "$made_for_source" != "$(pwd -P)" ] || [ "$made_in" != "$(cd "$dir" && pwd -P)" ]; then
    echo "build: $dir was configured for ${made_for_source:-an unknown tree} in ${made_in:-an unknown folder}; configuring it afresh for $(pwd -P)" >&2
    rm -rf "$cache" "$dir/CMakeFiles"
  fi
fi
# CMake keeps the compilers it found in the cache, so a folder configured with
# other toolchain files (the Windows targets once built with MinGW's GCC
# alone, linux-x64 with the machine's own GCC) is configured afresh too.
toolchain_stamp="$dir/toolchain.sha256"
toolchain_sum=$(cat cmake/mingw-*.cmake cmake/linux-debian11.cmake | sha256sum | cut -d' ' -f1)
if [ -f "$cache" ] && [ "$(cat "$toolchain_stamp" 2>/dev/null)" != "$toolchain_sum" ]; then
  echo "build: the toolchain files changed since $dir was configured; configuring it afresh" >&2
  rm -rf "$cache" "$dir/CMakeFiles"
fi
if [ ! -f "$cache" ] || [ "$#" -gt 0 ]; then
  if ! cmake -S . -B "$dir" "${args[@]}" "$@"; then
    # A half-made cache would skip the configure step next time.
    rm -f "$cache"
    echo "build: configuring $target failed" >&2
    exit 1
  fi
  echo "$toolchain_sum" >"$toolchain_stamp"
fi
cmake --build "$dir" --parallel "$(nproc)" -- --no-print-directory -s || {
  echo "build: building $target failed" >&2
  exit 1
}
