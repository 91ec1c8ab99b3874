#!/usr/bin/env bash
# Shows that scripts/build.sh fails, with the compiler's message, when a
# source does not compile, and that it builds the tree it is in: copies the
# checkout (its files, and build/linux-x64 as this tree configured it) to a
# temporary folder, breaks one source there with an #error, and builds the
# copy. The check passes only when that build exits non-zero and names the
# broken line of the copy.
#
#   scripts/check-build-fails.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd -P)
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT

. scripts/copy-checkout.sh
copy_checkout "$copy"
# The dependencies are not copied but shared (read only by the build).
ln -s "$root/node_modules" "$copy/node_modules"
mkdir -p "$copy/build"
ln -s "$root/build/deps" "$copy/build/deps"
ln -s "$root/build/debian11" "$copy/build/debian11"
# The build folder as a copied checkout holds it: configured for this tree.
if [ -f build/linux-x64/CMakeCache.txt ]; then
  cp -a build/linux-x64 "$copy/build/linux-x64"
fi
marker="deliberately broken by check-build-fails $$"
printf '#error %s\n' "$marker" >> "$copy/vimbrel/src/addon.cpp"

status=0
log=$(cd "$copy" && bash scripts/build.sh linux-x64 2>&1) || status=$?
if [ "$status" -eq 0 ]; then
  printf '%s\n' "$log" | tail -n 20 >&2
  echo "check-build-fails: scripts/build.sh succeeded on a source with an #error" >&2
  exit 1
fi
if ! grep -qF "$copy/vimbrel/src/addon.cpp" <<<"$log" || ! grep -qF "$marker" <<<"$log"; then
  printf '%s\n' "$log" | tail -n 20 >&2
  echo "check-build-fails: scripts/build.sh failed without naming the broken line of the tree it was run in" >&2
  exit 1
fi
echo "check-build-fails: scripts/build.sh exits $status on a source with an #error, naming it"
