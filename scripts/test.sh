#!/usr/bin/env bash
# `npm test`: installs what is missing, builds every target and runs every
# suite: linux-x64, linux-x64 under AddressSanitizer and
# UndefinedBehaviorSanitizer, and win32-ia32 under Wine. A failure in any
# suite fails the run; every suite runs regardless.
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh all || exit 1
for target in linux-x64 linux-x64-asan win32-ia32; do
  echo "== build $target"
  bash scripts/build.sh "$target" || exit 1
done
bash scripts/check-win-dll.sh build/win32-ia32/*.node || exit 1

failed=()
for target in linux-x64 linux-x64-asan win32-ia32; do
  echo "== test $target"
  bash scripts/run-tests.sh "$target" || failed+=("$target")
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "== FAILED: ${failed[*]}"
  exit 1
fi
echo "== all suites passed"
