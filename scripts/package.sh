#!/usr/bin/env bash
# `npm run package`: builds every shipped target, copies each target's
# add-ons into prebuilds/<platform>-<arch>/ (the folder names Node.js's
# process.platform and process.arch give, which index.js looks up), checks
# the Windows DLLs (as built: the check reads their symbol tables), strips
# the copies, and packs the package with `npm pack` into one tarball.
#
#   scripts/package.sh [DEST]     (default: the project folder)
#
# Which add-ons a target has is taken from what its build made: sentrel.node
# is shipped wherever it is built. Prints the tarball's path last.
set -euo pipefail
cd "$(dirname "$0")/.."
dest="${1:-.}"
. scripts/targets.sh
targets=("${SHIPPED_TARGETS[@]}")

bash scripts/setup.sh all >&2
for target in "${targets[@]}"; do
  echo "== build $target" >&2
  bash scripts/build.sh "$target" >/dev/null
done

bash scripts/check-win-dll.sh build/win32-ia32/{vimbrel,sentrel}.node build/win32-x64/{vimbrel,sentrel}.node >&2

strip_for() {
  case "$1" in
    linux-x64) echo strip ;;
    win32-ia32) echo i686-w64-mingw32-strip ;;
    win32-x64) echo x86_64-w64-mingw32-strip ;;
  esac
}
rm -rf prebuilds
for target in "${targets[@]}"; do
  mkdir -p "prebuilds/$target"
  for name in vimbrel sentrel; do
    if [ -f "build/$target/$name.node" ]; then
      # Debugging information and the symbol table stay in the build.
      "$(strip_for "$target")" --strip-all -o "prebuilds/$target/$name.node" "build/$target/$name.node"
    fi
  done
  [ -f "prebuilds/$target/vimbrel.node" ] || { echo "package: build/$target made no vimbrel.node" >&2; exit 1; }
done

mkdir -p "$dest"
rm -f "$dest"/vimbrel-sentrel-*.tgz
tarball=$(npm pack --pack-destination "$dest" --silent | tail -n 1)
echo "== packed $dest/$tarball:" >&2
tar -tzf "$dest/$tarball" | sed 's/^/   /' >&2
echo "$dest/$tarball"
