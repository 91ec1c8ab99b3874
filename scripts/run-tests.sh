#!/usr/bin/env bash
# Runs the test suite on one built target.
#
#   scripts/run-tests.sh linux-x64 | linux-x64-asan | win32-ia32 | win32-x64 [test files...]
#
# win32-ia32 and win32-x64 run the 32-bit or 64-bit Windows Node.js under
# Wine, as a host executable that is a copy of node.exe under another name,
# in a folder with no node.exe: the way an Electron app hosts add-ons. Only
# the add-ons' delay-load hook can bind them to Node-API there.
#
# ADDON_DIR overrides the build folder the suite tests (default build/<target>).
# NODE_LINE=<major> runs the suite on that Node.js line, taken from the
# lockfile-pinned packages in tools/ (the lines are listed in
# scripts/targets.sh). Without it the Linux targets run on the node that runs
# this script, the Windows ones on the pinned line.
#
# The 64-bit Windows Node.js 24 does not start under Debian 12's Wine 8.0
# ("Fatal process out of memory: SegmentedTable::InitializeTable"): its
# suite runs under Debian 13's Wine 10, in the Debian 13 tree that
# scripts/setup.sh makes (build/debian13), with this checkout mounted at its
# own path there (scripts/debian-tree.sh). The other lines stay on the
# machine's own Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
target="${1:?usage: $0 linux-x64|linux-x64-asan|win32-ia32|win32-x64 [files...]}"
shift
. scripts/targets.sh
in_list "$target" "${TARGETS[@]}" || { echo "unknown target: $target" >&2; exit 2; }
if [ "$#" -gt 0 ]; then files=("$@"); else files=(test/*.test.js); fi
node_args=(--expose-gc --test)
line="${NODE_LINE:-}"

node=node
case "$target" in
  linux-*)
    if [ -n "$line" ]; then
      node="tools/linux-node/node_modules/node-$line/bin/node"
      [ -x "$node" ] || { echo "run-tests: no Linux Node.js $line in tools/linux-node" >&2; exit 2; }
    fi
    ;;
esac

case "$target" in
  linux-x64)
    ADDON_DIR="${ADDON_DIR:-build/linux-x64}" exec "$node" "${node_args[@]}" "${files[@]}"
    ;;
  linux-x64-asan)
    # node itself is not instrumented, so the sanitizer runtimes are
    # preloaded. Leak checking is off: node keeps allocations to the end.
    asan=$(g++ -print-file-name=libasan.so)
    ubsan=$(g++ -print-file-name=libubsan.so)
    LD_PRELOAD="$asan:$ubsan" \
    ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:allocator_may_return_null=1" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    ADDON_DIR="${ADDON_DIR:-build/linux-x64-asan}" exec "$node" "${node_args[@]}" "${files[@]}"
    ;;
  win32-ia32|win32-x64)
    if [ "$target" = win32-x64 ] && in_list "$line" "${WINE10_LINES[@]}" && [ -z "${WINE_TREE:-}" ]; then
      . scripts/debian-tree.sh
      status=0
      WINE_TREE=debian13 tree_run build/debian13 "$PWD" -- bash scripts/run-tests.sh "$target" "${files[@]}" || status=$?
      exit "$status"
    fi
    . scripts/wine-host.sh
    export ADDON_DIR="${ADDON_DIR:-build/$target}"
    host=$(wine_host "$ADDON_DIR/host${line:+-$line}" "$target" "$line")
    # The Wine server is kept up for the run (each process starts faster) and
    # ended with everything it runs when the run is over.
    wine_session
    # A Node.js that cannot start under this Wine at all (64-bit Windows
    # Node.js 24 aborts at start under Wine 8.0, "Fatal process out of memory:
    # SegmentedTable::InitializeTable") has nothing to test: the run says so
    # and exits 77, which scripts/test.sh reports as not run.
    if ! started=$(wine_run "$host" -e 0 2>&1) && grep -q 'Fatal process out of memory' <<<"$started"; then
      echo "run-tests: Windows Node.js ${line:-$WIN_PINNED_LINE} cannot start under $(wine --version 2>/dev/null):" >&2
      grep -m1 'Fatal process' <<<"$started" >&2
      exit 77
    fi
    # The first process that creates a window starts Wine's desktop process,
    # which then keeps that process's standard streams open for the rest of
    # the Wine session. Were that a test process, whose stderr is a pipe to
    # the test runner, the runner would wait for the pipe forever; so a
    # throwaway process with no streams creates the first window (the
    # program takes the window probe's path as JSON).
    probe=$(realpath "$ADDON_DIR/fixtures/window-probe.node")
    wine "$host" test/fixtures/sentrel/programs/prepare-desktop.js "\"$probe\"" \
      </dev/null >/dev/null 2>&1 || true
    # Under Wine, starting a test process for every core at once now and
    # then fails ("spawn UNKNOWN"): the runner starts a few at a time there
    # (Node.js 16's runner has no such option).
    [ "$line" = 16 ] || node_args+=(--test-concurrency=6)
    status=0
    wine_run "$host" "${node_args[@]}" "${files[@]}" || status=$?
    exit "$status"
    ;;
  *) echo "unknown target: $target" >&2; exit 2 ;;
esac
