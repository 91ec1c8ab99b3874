#!/usr/bin/env bash
# Runs the whole suite on every Node.js line it is tested on (npm test runs
# the oldest and the newest of each system beside the pinned ones; the lines
# are listed in scripts/targets.sh):
#   linux-x64           Node.js 16, 18, 20, 22, 24 and 24.11 (tools/linux-node;
#                       24.11.1 is the line's long-term release many machines have)
#   win32-ia32 (Wine)   Windows Node.js 22, the only 32-bit one published
#   win32-x64 (Wine)    Windows Node.js 16, 22, 23 (tools/win-node), under
#                       Debian 12's Wine 8, and 24 under Debian 13's Wine 10
# A line that cannot start here is reported as not run, with the reason.
# Ends with one table of every run.
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/suites.sh
. scripts/targets.sh

quiet "setup" bash scripts/setup.sh all || exit 1
for target in "${SHIPPED_TARGETS[@]}"; do
  quiet "build $target" bash scripts/build.sh "$target" || exit 1
done
for line in "${LINUX_LINES[@]}"; do
  suite "linux-x64 Node.js $line" env NODE_LINE="$line" bash scripts/run-tests.sh linux-x64
done
for line in "${WIN32_IA32_LINES[@]}"; do
  suite "win32-ia32 Node.js $line" env NODE_LINE="$line" bash scripts/run-tests.sh win32-ia32
done
for line in "${WIN32_X64_LINES[@]}"; do
  suite "win32-x64 Node.js $line" env NODE_LINE="$line" bash scripts/run-tests.sh win32-x64
done
suite "check: no Wine process left" check_no_wine_left
summary
