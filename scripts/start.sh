#!/usr/bin/env bash
# `npm start`: builds what is needed and runs the demonstrations: the Lua
# host on the Linux build; the USB printer monitor on the Linux build (in a
# private network namespace, with udev's messages for a printer sent there;
# where no namespace can be made it says why), then on the Windows build
# under Wine (with the device-change messages Windows sends).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh all >/dev/null
for target in linux-x64 win32-ia32; do
  log=$(mktemp)
  bash scripts/build.sh "$target" >"$log" 2>&1 || { cat "$log"; rm -f "$log"; exit 1; }
  rm -f "$log"
done

echo "== vimbrel (linux-x64)"
node demo/demo.js

echo
echo "== sentrel (linux-x64, in a private network namespace)"
node demo/sentrel-linux-demo.js

echo
echo "== sentrel (win32-ia32 under Wine)"
. scripts/wine-host.sh
host=$(wine_host build/win32-ia32/host win32-ia32)
# Wine's server and services end with the demonstration.
wine_session
wine_run "$host" demo/sentrel-demo.js
