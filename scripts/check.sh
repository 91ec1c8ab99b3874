#!/usr/bin/env bash
# `npm run check`: the everyday loop. Builds linux-x64 and runs its suite, or
# only the test files given, on the node that runs this script.
#
#   npm run check [-- test/x.test.js ...]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh linux-x64
exec bash scripts/run-tests.sh linux-x64 "$@"
