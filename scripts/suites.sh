# Sourced by scripts/test.sh and scripts/test-matrix.sh: runs suites, keeps
# their output and counts, and prints one table of them all at the end.
#
#   quiet NAME COMMAND...   runs a step (setup, a build) with its output in a
#                           log, printed only when the step fails
#   suite NAME COMMAND...   runs a suite, its output shown as it goes; exit
#                           77 means the suite could not run here (it says why)
#   summary                 prints the table; exits 1 when a suite failed
#
# Test counts are read from the runner's report, in either of its formats
# ("# pass 3" or "ℹ pass 3"), summed over the runs of a suite. Node.js 16's runner counts
# test files, not tests.
. scripts/targets.sh
logs=build/test-logs
mkdir -p "$logs"
rows=()
any_failed=

log_name() { printf '%s' "$1" | tr -c 'A-Za-z0-9.-' '_'; }

quiet() {
  local name="$1" log
  shift
  log="$logs/$(log_name "$name").log"
  echo "== $name"
  if ! "$@" >"$log" 2>&1; then
    cat "$log"
    echo "== $name FAILED (log: $log)"
    return 1
  fi
}

# The sum of the runner's top-level counts of one kind in a log (a suite
# that runs the runner more than once, as the package test does, has several).
count() {
  grep -aE "^(# |ℹ )$1 [0-9]+$" "$2" | grep -oE '[0-9]+$' | awk '{ n += $1; seen = 1 } END { print seen ? n : "-" }'
}

suite() {
  local name="$1" log start status result
  shift
  log="$logs/$(log_name "$name").log"
  echo "== $name"
  start=$SECONDS
  "$@" 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  case "$status" in
    0) result=passed ;;
    77) result="not run: $(grep -m1 -v '^#' "$log" | sed 's/^run-tests: //')" ;;
    *) result="FAILED ($status)"; any_failed=1 ;;
  esac
  rows+=("$(printf '%-40s %6s %6s %7s %5ss' "$name" "$(count pass "$log")" "$(count fail "$log")" \
    "$(count skipped "$log")" "$((SECONDS - start))")|$result")
  return 0
}

summary() {
  local row
  echo
  echo "== summary"
  printf '%-40s %6s %6s %7s %6s  %s\n' suite passed failed skipped time result
  for row in "${rows[@]}"; do
    printf '%s  %s\n' "${row%%|*}" "${row#*|}"
  done
  if [ -n "$any_failed" ]; then
    echo "== FAILED"
    return 1
  fi
  echo "== all suites passed"
}

# The add-ons pass the DLL check, and the check fails on a DLL that exports
# symbols (the bench's engine-floor add-on exports two), so it can fail.
check_win_dlls() {
  bash scripts/check-win-dll.sh build/win32-ia32/*.node build/win32-x64/*.node || return 1
  local floor out
  for floor in build/win32-ia32/fixtures/engine-floor.node build/win32-x64/fixtures/engine-floor.node; do
    if out=$(bash scripts/check-win-dll.sh "$floor" 2>&1); then
      echo "$out"
      echo "check-win-dll passed $floor, which exports symbols"
      return 1
    fi
    grep -q 'FAILED: .*exports 2 symbol(s)' <<<"$out" || { echo "$out"; echo "check-win-dll failed $floor for another reason"; return 1; }
    echo "$out (as it must)"
  done
}

# No process of the project's Wine prefixes (the machine's Wine's and the
# Debian 13 tree's) outlives the suites.
check_no_wine_left() {
  local tree status=0
  for tree in "" debian13; do
    (
      export WINE_TREE="$tree"
      . scripts/wine-host.sh
      left=$(wine_processes)
      if [ -n "$left" ]; then
        echo "processes still running in $WINEPREFIX:"
        echo "$left"
        exit 1
      fi
      echo "no process runs in $WINEPREFIX"
    ) || status=1
  done
  return "$status"
}

# `npm pack` refuses a package without the prebuilds of every shipped
# platform, and packs once they are there: tried on a copy of package.json
# and the guard in a temporary folder.
check_prepack() {
  local dir out status=0
  dir=$(mktemp -d)
  mkdir -p "$dir/scripts"
  cp package.json index.js index.mjs index.d.ts README.md "$dir/"
  mkdir -p "$dir/docs" && cp docs/behaviour.md "$dir/docs/"
  cp scripts/prepack.sh scripts/targets.sh "$dir/scripts/"
  if out=$(cd "$dir" && npm pack --dry-run --loglevel=error 2>&1); then
    echo "$out"
    echo "npm pack packed a package without prebuilds"
    status=1
  elif ! grep -q 'prepack: refusing to pack' <<<"$out"; then
    echo "$out"
    echo "npm pack failed without the guard's message"
    status=1
  else
    echo "without prebuilds: $(grep -m1 'prepack: refusing' <<<"$out")"
    for tag in "${SHIPPED_TARGETS[@]}"; do
      mkdir -p "$dir/prebuilds/$tag"
      : >"$dir/prebuilds/$tag/vimbrel.node"
      : >"$dir/prebuilds/$tag/sentrel.node"
    done
    if out=$(cd "$dir" && npm pack --dry-run --loglevel=error 2>&1); then
      echo "with every prebuild: npm pack packs"
    else
      echo "$out"
      echo "npm pack refused a package with every prebuild"
      status=1
    fi
  fi
  rm -rf "$dir"
  return "$status"
}
