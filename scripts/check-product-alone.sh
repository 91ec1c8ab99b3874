#!/usr/bin/env bash
# Shows that the add-ons build alone: copies the checkout (its files, without
# build/, so without the Lua and LuaJIT sources the test engines need) to a
# temporary folder and there configures and builds every target with
# BUILD_TESTING=OFF. The check passes when each build succeeds and leaves
# exactly vimbrel.node and sentrel.node as the libraries it made (no test
# engine, test add-on or bench floor); the Windows ones must also pass
# scripts/check-win-dll.sh.
#
#   scripts/check-product-alone.sh [targets...]   (default: all four)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd -P)
targets=("$@")
. scripts/targets.sh
[ "${#targets[@]}" -gt 0 ] || targets=("${TARGETS[@]}")
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT

. scripts/copy-checkout.sh
copy_checkout "$copy"
# The Node-API headers and the Debian 11 tree that linux-x64 is built
# against are shared (read only by the build).
ln -s "$root/node_modules" "$copy/node_modules"
mkdir -p "$copy/build"
ln -s "$root/build/debian11" "$copy/build/debian11"

status=0
for target in "${targets[@]}"; do
  dir="$copy/build/$target"
  if ! log=$(cd "$copy" && bash scripts/build.sh "$target" -DBUILD_TESTING=OFF 2>&1); then
    printf '%s\n' "$log" | tail -n 20 >&2
    echo "check-product-alone: $target: the build with BUILD_TESTING=OFF failed" >&2
    status=1
    continue
  fi
  made=$(cd "$dir" && find . -path ./CMakeFiles -prune -o -type f \( -name '*.node' -o -name '*.dll' -o -name '*.so' \) -print \
    | sed 's|^\./||' | sort | tr '\n' ' ')
  if [ "${made% }" != "sentrel.node vimbrel.node" ]; then
    echo "check-product-alone: $target: built ${made:-nothing}instead of sentrel.node and vimbrel.node alone" >&2
    status=1
    continue
  fi
  case "$target" in
    win32-*)
      if ! out=$(bash scripts/check-win-dll.sh "$dir/vimbrel.node" "$dir/sentrel.node" 2>&1); then
        echo "$out" >&2
        echo "check-product-alone: $target: the add-ons built alone fail the DLL check" >&2
        status=1
        continue
      fi
      ;;
  esac
  echo "check-product-alone: $target: BUILD_TESTING=OFF builds ${made% } alone"
done
exit "$status"
