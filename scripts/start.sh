#!/usr/bin/env bash
# `npm start`: builds the Linux target if needed and runs the demonstration.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh linux >/dev/null
bash scripts/build.sh linux-x64 >/dev/null
exec node demo/demo.js
