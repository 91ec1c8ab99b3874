#!/usr/bin/env bash
# `npm pack` and `npm publish` run this first (package.json's "prepack"): it
# refuses to pack a package without the prebuilt add-ons of every shipped
# platform, which a plain `npm pack` in a fresh checkout would otherwise
# make without a word. `npm run package` builds them and packs.
set -euo pipefail
cd "$(dirname "$0")/.."
# The shipped platforms, as scripts/package.sh builds them.
. scripts/targets.sh
shipped=("${SHIPPED_TARGETS[@]}")
missing=()
for tag in "${shipped[@]}"; do
  for name in vimbrel sentrel; do
    [ -f "prebuilds/$tag/$name.node" ] || missing+=("prebuilds/$tag/$name.node")
  done
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "prepack: refusing to pack without the prebuilt add-ons; missing: ${missing[*]}" >&2
  echo "prepack: run \`npm run package\`, which builds every platform and packs the package" >&2
  exit 1
fi
