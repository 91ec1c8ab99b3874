#!/usr/bin/env bash
# Tests the package as a user gets it: packs it (scripts/package.sh), installs
# the tarball with npm into an empty application folder (offline: the package
# has no dependencies), type-checks a usage file against the installed types
# with tsc --strict, and runs test/package/installed.test.js from that folder
# on linux-x64 and, under Wine, in the 32-bit and 64-bit Windows Node.js.
# Every target runs; any failure fails the run.
set -uo pipefail
cd "$(dirname "$0")/.."
work=build/package-test
rm -rf "$work"
mkdir -p "$work/app"

tarball=$(bash scripts/package.sh "$work") || exit 1
echo "== install $tarball into an empty folder"
(
  cd "$work/app" &&
  printf '{ "name": "app", "version": "1.0.0", "private": true }\n' > package.json &&
  npm install --offline --no-audit --no-fund --loglevel=error "../$(basename "$tarball")"
) || exit 1
cp test/package/installed.test.js test/package/usage.ts "$work/app/"

failed=()
echo "== types: tsc --noEmit --strict"
node node_modules/typescript/bin/tsc --noEmit --strict --target es2020 --module commonjs \
  "$work/app/usage.ts" || failed+=(types)

for target in linux-x64 win32-ia32 win32-x64; do
  echo "== installed package on $target"
  engine="build/$target/fixtures/engine$([ "$target" = linux-x64 ] && echo .so || echo .dll)"
  if [ "$target" = linux-x64 ]; then
    TEST_ENGINE="$engine" node --test "$work/app/installed.test.js" || failed+=("$target")
  else
    (
      . scripts/wine-host.sh
      host=$(wine_host "$work/host-$target" "$target")
      out=$(mktemp) err=$(mktemp)
      trap 'rm -f "$out" "$err"' EXIT
      status=0
      TEST_ENGINE="$engine" wine "$host" --test "$work/app/installed.test.js" >"$out" 2>"$err" </dev/null || status=$?
      cat "$out"
      cat "$err" >&2
      exit "$status"
    ) || failed+=("$target")
  fi
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "== package FAILED: ${failed[*]}"
  exit 1
fi
echo "== the installed package works on every target"
