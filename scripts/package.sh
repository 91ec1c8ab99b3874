#!/usr/bin/env bash
# `npm run package`: builds every shipped target, copies each target's
# add-ons into prebuilds/<platform>-<arch>/ (the folder names Node.js's
# process.platform and process.arch give, which index.js looks up), checks
# the Windows DLLs, and packs the package with `npm pack` into one tarball.
#
#   scripts/package.sh [DEST]     (default: the project folder)
#
# Which add-ons a target has is taken from what its build made: sentrel.node
# is shipped wherever it is built. Prints the tarball's path last.
set -euo pipefail
cd "$(dirname "$0")/.."
dest="${1:-.}"
targets=(linux-x64 win32-ia32 win32-x64)

bash scripts/setup.sh all >&2
for target in "${targets[@]}"; do
  echo "== build $target" >&2
  bash scripts/build.sh "$target" >/dev/null
done

rm -rf prebuilds
for target in "${targets[@]}"; do
  mkdir -p "prebuilds/$target"
  for name in vimbrel sentrel; do
    if [ -f "build/$target/$name.node" ]; then
      cp "build/$target/$name.node" "prebuilds/$target/$name.node"
    fi
  done
  [ -f "prebuilds/$target/vimbrel.node" ] || { echo "package: build/$target made no vimbrel.node" >&2; exit 1; }
done
bash scripts/check-win-dll.sh prebuilds/win32-*/*.node >&2

mkdir -p "$dest"
rm -f "$dest"/vimbrel-sentrel-*.tgz
tarball=$(npm pack --pack-destination "$dest" --silent | tail -n 1)
echo "== packed $dest/$tarball:" >&2
tar -tzf "$dest/$tarball" | sed 's/^/   /' >&2
echo "$dest/$tarball"
