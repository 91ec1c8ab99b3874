# The one table of the project's targets and the Node.js lines they are
# tested on, sourced by the scripts that build, test and pack them. A line is
# the key of a Node.js in tools/ (tools/linux-node, tools/win-node) and the
# value of NODE_LINE for scripts/run-tests.sh.

# Every target scripts/build.sh builds and scripts/run-tests.sh runs.
TARGETS=(linux-x64 linux-x64-asan win32-ia32 win32-x64)
# The targets whose add-ons the package ships, in prebuilds/<target>/ (named
# as Node.js's process.platform and process.arch name them).
SHIPPED_TARGETS=(linux-x64 win32-ia32 win32-x64)

# Linux Node.js lines: all of them (scripts/test-matrix.sh), and the oldest
# and newest that `npm test` runs beside the machine's own node (24.11 is
# 24.11.1, the long-term release many machines have, whose test runner gives
# a test file no --expose-gc).
LINUX_LINES=(16 18 20 22 24 24.11)
LINUX_TEST_LINES=(16 24 24.11)
# The lines the package test runs in the Debian 11 tree.
OLD_SYSTEM_LINES=(16 24)

# Windows Node.js lines. The pinned one is what a Windows target runs on
# without NODE_LINE; 32-bit Windows Node.js is published for it alone.
WIN_PINNED_LINE=22
WIN32_IA32_LINES=(22)
WIN32_X64_LINES=(16 22 23 24)
# Those `npm test` runs beside the pinned one: the oldest and the newest.
WIN32_X64_TEST_LINES=(16 23 24)
# The 64-bit lines that Debian 12's Wine 8 cannot start, run under Debian
# 13's Wine 10 in its tree (scripts/run-tests.sh).
WINE10_LINES=(24)

# in_list WORD LIST...: whether WORD is one of LIST.
in_list() {
  local word="$1" item
  shift
  for item in "$@"; do [ "$item" = "$word" ] && return 0; done
  return 1
}
