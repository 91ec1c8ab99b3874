#!/usr/bin/env bash
# Configures and builds one target into build/<target>/.
#
#   scripts/build.sh linux-x64 | linux-x64-asan | win32-ia32 | win32-x64
#
# BUILD_DIR overrides the folder (for a second build beside the usual one).
set -euo pipefail
cd "$(dirname "$0")/.."
target="${1:?usage: $0 linux-x64|linux-x64-asan|win32-ia32|win32-x64}"
args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
case "$target" in
  linux-x64) ;;
  linux-x64-asan) args=(-DCMAKE_BUILD_TYPE=Debug -DADDON_SANITIZE=ON) ;;
  win32-ia32) args+=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-i686.cmake") ;;
  win32-x64) args+=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-x86_64.cmake") ;;
  *) echo "unknown target: $target" >&2; exit 2 ;;
esac
dir="${BUILD_DIR:-build/$target}"
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" "${args[@]}" >/dev/null
fi
cmake --build "$dir" --parallel "$(nproc)" -- --no-print-directory -s
