#!/usr/bin/env bash
# `npm test`: installs what is missing, builds every target and runs every
# suite: the layer check (every include as docs/design.md maps it), the
# build checks (a broken source fails it; BUILD_TESTING=OFF builds
# the add-ons alone), the sources' format (scripts/format.sh --check), the
# DLL checks; linux-x64 on this node and on the oldest
# and newest Node.js lines (16, 24, and 24.11.1, whose test runner gives a
# test file no --expose-gc); linux-x64 under AddressSanitizer and
# UndefinedBehaviorSanitizer; win32-ia32 and win32-x64 under Wine on the
# pinned Windows Node.js 22, and win32-x64 on the oldest and newest 64-bit
# lines beside it (Node.js 24 under Debian 13's Wine 10, in a Debian 13
# tree); then the packed package as a user installs it, with its Linux
# binaries loaded on Debian 11 (scripts/test-package.sh).
# scripts/test-matrix.sh runs every line.
#
# The build tools' output is kept in build/test-logs/ and shown only when a
# build fails. A failure in any suite fails the run; every suite runs
# regardless. The run ends with one table of every suite.
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/suites.sh
. scripts/targets.sh

quiet "setup" bash scripts/setup.sh all || exit 1
for target in "${TARGETS[@]}"; do
  quiet "build $target" bash scripts/build.sh "$target" || exit 1
done

suite "check: includes as docs/design.md maps them" node scripts/check-layers.js
suite "check: C and C++ sources formatted" bash scripts/format.sh --check
suite "check: a broken source fails the build" bash scripts/check-build-fails.sh
suite "check: the add-ons build alone" bash scripts/check-product-alone.sh
suite "check: Windows add-on DLLs" check_win_dlls
suite "check: npm pack needs the prebuilds" check_prepack
suite "linux-x64" bash scripts/run-tests.sh linux-x64
for line in "${LINUX_TEST_LINES[@]}"; do
  suite "linux-x64 Node.js $line" env NODE_LINE="$line" bash scripts/run-tests.sh linux-x64
done
suite "linux-x64-asan" bash scripts/run-tests.sh linux-x64-asan
suite "win32-ia32" bash scripts/run-tests.sh win32-ia32
suite "win32-x64" bash scripts/run-tests.sh win32-x64
# The lines in WINE10_LINES (which Wine 8 cannot start) run under Debian
# 13's Wine 10 in its tree, the others under Debian 12's Wine 8
# (scripts/run-tests.sh). The lines are listed in scripts/targets.sh.
for line in "${WIN32_X64_TEST_LINES[@]}"; do
  suite "win32-x64 Node.js $line" env NODE_LINE="$line" bash scripts/run-tests.sh win32-x64
done
suite "package" bash scripts/test-package.sh
suite "check: no Wine process left" check_no_wine_left

summary
