#!/usr/bin/env bash
# Configures and builds one target into build/<target>/.
#
#   scripts/build.sh linux-x64 | linux-x64-asan | win32-ia32
set -euo pipefail
cd "$(dirname "$0")/.."
target="${1:?usage: $0 linux-x64|linux-x64-asan|win32-ia32}"
args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
case "$target" in
  linux-x64) ;;
  linux-x64-asan) args=(-DCMAKE_BUILD_TYPE=Debug -DADDON_SANITIZE=ON) ;;
  win32-ia32) args+=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-i686.cmake") ;;
  *) echo "unknown target: $target" >&2; exit 2 ;;
esac
if [ ! -f "build/$target/CMakeCache.txt" ]; then
  cmake -S . -B "build/$target" "${args[@]}" >/dev/null
fi
cmake --build "build/$target" --parallel "$(nproc)" -- --no-print-directory -s
