#!/usr/bin/env bash
# `npm start`: builds what is needed and runs the demonstrations: the Lua
# host on the Linux build, then the USB printer monitor on the Windows build
# under Wine (the monitor is Windows-only).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh all >/dev/null
bash scripts/build.sh linux-x64 >/dev/null
bash scripts/build.sh win32-ia32 >/dev/null

echo "== vimbrel (linux-x64)"
node demo/demo.js

echo
echo "== sentrel (win32-ia32 under Wine)"
. scripts/wine-host.sh
host=$(wine_host build/win32-ia32/host win32-ia32)
# Windows Node.js cannot write to a Linux pipe: its output goes to a file.
out=$(mktemp)
trap 'rm -f "$out"' EXIT
wine "$host" demo/sentrel-demo.js </dev/null >"$out" 2>&1 || { cat "$out"; exit 1; }
cat "$out"
