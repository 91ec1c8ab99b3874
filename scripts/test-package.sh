#!/usr/bin/env bash
# Tests the package as a user gets it: packs it (scripts/package.sh), installs
# the tarball with npm into an empty application folder (offline: the package
# has no dependencies), type-checks usage files and the README's TypeScript
# samples against the installed types with tsc --strict, under --module
# commonjs and --module nodenext (and the samples with the default settings
# of TypeScript 5 and of the current TypeScript), and runs test/package/installed.test.js
# (require) and installed-esm.test.mjs (import) from that folder on
# linux-x64 and, under Wine, in the 32-bit and 64-bit Windows Node.js; on
# Linux binaries.test.js reads what the shipped binaries need. Then the same
# installed package runs on Debian 11 (glibc 2.31), the oldest system the
# Linux binaries are built for: in the Debian 11 tree that scripts/setup.sh
# makes (a chroot, scripts/debian-tree.sh), with a Linux Node.js from
# tools/linux-node, old-system.test.js and the installed package's tests.
# Every target runs; any failure fails the run.
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/targets.sh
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
cp test/package/*.test.js test/package/*.test.mjs test/package/usage*.ts test/package/usage.mts "$work/app/"
# The README's TypeScript samples, one file each, compiled as written.
mkdir -p "$work/app/readme"
awk -v dir="$work/app/readme" '/^```ts$/ { n++; on = 1; next } /^```$/ { on = 0 } on { print > (dir "/sample-" n ".ts") }' README.md
samples=("$work"/app/readme/sample-*.ts)
[ -f "${samples[0]}" ] || { echo "test-package: the README has no TypeScript sample" >&2; exit 1; }

failed=()
tsc() { node node_modules/typescript/bin/tsc --noEmit --strict --target es2022 --lib es2022,dom "$@"; }
echo "== types: tsc --noEmit --strict --module commonjs"
tsc --module commonjs "$work/app/usage.ts" "${samples[@]}" || failed+=("types (commonjs)")
tsc --module commonjs --esModuleInterop "$work/app/usage-default.ts" || failed+=("types (commonjs, default import)")
echo "== types: tsc --noEmit --strict --module nodenext"
tsc --module nodenext "$work/app/usage.ts" "$work/app/usage-default.ts" "$work/app/usage.mts" "${samples[@]}" \
  || failed+=("types (nodenext)")
# The README's samples as a newcomer compiles them: `tsc file.ts`, with the
# default settings of the current TypeScript (tools/typescript) and of
# TypeScript 5 (the project's own). A sample that says it needs the ES2015
# target gets it from TypeScript 5 (whose default is ES5), with the module
# setting that target then needs to find the package, and must need it.
current=tools/typescript/node_modules/typescript/bin/tsc
echo "== README samples: TypeScript $(node "$current" --version | sed 's/^Version //') with its defaults"
for sample in "${samples[@]}"; do
  node "$current" --noEmit "$sample" || failed+=("README $(basename "$sample") (current TypeScript, defaults)")
done
echo "== README samples: TypeScript $(node node_modules/typescript/bin/tsc --version | sed 's/^Version //') with its defaults"
for sample in "${samples[@]}"; do
  if grep -q "Needs TypeScript's target ES2015 or later" "$sample"; then
    if node node_modules/typescript/bin/tsc --noEmit "$sample" >/dev/null 2>&1; then
      echo "$(basename "$sample") says it needs ES2015 but compiles with TypeScript 5's defaults"
      failed+=("README $(basename "$sample") (TypeScript 5, defaults)")
    fi
    node node_modules/typescript/bin/tsc --noEmit --target es2015 --module commonjs "$sample" \
      || failed+=("README $(basename "$sample") (TypeScript 5, --target es2015 --module commonjs)")
  else
    node node_modules/typescript/bin/tsc --noEmit "$sample" || failed+=("README $(basename "$sample") (TypeScript 5, defaults)")
  fi
done

for target in "${SHIPPED_TARGETS[@]}"; do
  echo "== installed package on $target"
  engine="build/$target/fixtures/engine$([ "$target" = linux-x64 ] && echo .so || echo .dll)"
  if [ "$target" = linux-x64 ]; then
    TEST_ENGINE="$engine" node --test "$work/app/installed.test.js" "$work/app/installed-esm.test.mjs" \
      "$work/app/binaries.test.js" || failed+=("$target")
  else
    (
      . scripts/wine-host.sh
      host=$(wine_host "$work/host-$target" "$target")
      wine_session
      TEST_ENGINE="$engine" wine_run "$host" --test "$work/app/installed.test.js" "$work/app/installed-esm.test.mjs"
    ) || failed+=("$target")
  fi
done
# The Debian 11 tree has no Node.js of its own: the oldest and the newest
# line from tools/linux-node run there, from this checkout mounted at its
# own path.
. scripts/debian-tree.sh
for line in "${OLD_SYSTEM_LINES[@]}"; do
  echo "== installed package on Debian 11 (glibc 2.31), Node.js $line"
  # (The machine's extra CA file, which Node.js is told of, is not in the tree.)
  EXPECT_GLIBC=2.31 TEST_ENGINE=build/linux-x64/fixtures/engine.so tree_run build/debian11 "$PWD" -- env -u NODE_EXTRA_CA_CERTS \
    "tools/linux-node/node_modules/node-$line/bin/node" --test "$work/app/old-system.test.js" \
    "$work/app/installed.test.js" "$work/app/installed-esm.test.mjs" || failed+=("linux-x64 on Debian 11, Node.js $line")
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "== package FAILED: ${failed[*]}"
  exit 1
fi
echo "== the installed package works on every target"
