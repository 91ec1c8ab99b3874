#!/usr/bin/env bash
# Formats the project's C and C++ sources with clang-format, each by the
# .clang-format nearest to it (vimbrel/.clang-format for vimbrel's C++, the
# top-level one for the C code: sentrel, the test and bench add-ons, cmake/).
#
#   scripts/format.sh           rewrites every source in its style
#   scripts/format.sh --check   changes nothing; lists each source that is
#                               not in its style and fails when there is one
#                               (npm test runs this)
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-}"
case "$mode" in
  ""|--check) ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac
command -v clang-format >/dev/null || { echo "format: no clang-format (scripts/setup.sh installs it)" >&2; exit 2; }
mapfile -t sources < <(find vimbrel/src sentrel/src test/fixtures bench/native cmake \
  -type f \( -name '*.c' -o -name '*.h' -o -name '*.cpp' -o -name '*.hpp' \) | sort)
if [ -z "$mode" ]; then
  clang-format -i --style=file "${sources[@]}"
  echo "format: formatted ${#sources[@]} sources"
  exit 0
fi
unformatted=()
for file in "${sources[@]}"; do
  clang-format --style=file --dry-run --Werror "$file" >/dev/null 2>&1 || unformatted+=("$file")
done
if [ "${#unformatted[@]}" -gt 0 ]; then
  printf 'format: not formatted: %s\n' "${unformatted[@]}"
  echo "format: ${#unformatted[@]} of ${#sources[@]} sources differ from their style; run scripts/format.sh"
  exit 1
fi
echo "format: all ${#sources[@]} sources in their style ($(clang-format --version | head -1))"
