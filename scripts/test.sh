#!/usr/bin/env bash
# `npm test`: installs what is missing, builds every target and runs every
# suite: linux-x64, linux-x64 under AddressSanitizer and
# UndefinedBehaviorSanitizer, and win32-ia32 and win32-x64 under Wine; then
# tests the packed package as a user installs it (scripts/test-package.sh).
# A failure in any suite fails the run; every suite runs regardless.
set -uo pipefail
cd "$(dirname "$0")/.."

targets=(linux-x64 linux-x64-asan win32-ia32 win32-x64)
bash scripts/setup.sh all || exit 1
for target in "${targets[@]}"; do
  echo "== build $target"
  bash scripts/build.sh "$target" || exit 1
done
bash scripts/check-win-dll.sh build/win32-ia32/*.node build/win32-x64/*.node || exit 1

failed=()
for target in "${targets[@]}"; do
  echo "== test $target"
  bash scripts/run-tests.sh "$target" || failed+=("$target")
done
echo "== test the package"
bash scripts/test-package.sh || failed+=(package)
if [ "${#failed[@]}" -gt 0 ]; then
  echo "== FAILED: ${failed[*]}"
  exit 1
fi
echo "== all suites passed"
