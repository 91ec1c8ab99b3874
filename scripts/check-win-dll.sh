#!/usr/bin/env bash
# Checks the shape of a Windows add-on DLL, 32-bit or 64-bit: it exports
# nothing, imports only system DLLs (no MinGW runtime DLL), and binds Node-API
# through a delayed import of "node.exe" rather than an ordinary import; a
# 64-bit one also binds those imports while it loads (see
# cmake/win_delay_load_hook.c).
#
#   scripts/check-win-dll.sh build/win32-ia32/vimbrel.node build/win32-x64/*.node ...
set -euo pipefail
status=0
for dll in "$@"; do
  # The x86_64 objdump reads PE32 and PE32+; the i686 one only PE32.
  dump=$(x86_64-w64-mingw32-objdump -p "$dll")
  fail() { echo "check-win-dll: $dll: $*" >&2; status=1; }
  exports=$(awk '/^\[Ordinal\/Name Pointer\] Table/{on=1;next} on&&/^\s*\[/{n++} on&&/^$/{on=0} END{print n+0}' <<<"$dump")
  [ "$exports" -eq 0 ] || fail "exports $exports symbol(s)"
  imports=$(grep -oP 'DLL Name: \K\S+' <<<"$dump" | tr 'A-Z' 'a-z' | sort -u | tr '\n' ' ')
  for lib in $imports; do
    case "$lib" in
      kernel32.dll|user32.dll|msvcrt.dll|advapi32.dll) ;;
      node.exe) fail "imports node.exe directly instead of by delayed loading" ;;
      *) fail "depends on $lib" ;;
    esac
  done
  # The header records the delay-load descriptors, and they name node.exe.
  grep -qE '^Entry d [0-9a-f]*[1-9a-f][0-9a-f]* [0-9a-f]+ Delay Import Directory' <<<"$dump" \
    || fail "records no delay-load imports"
  grep -qa 'node\.exe' "$dll" || fail "does not name node.exe"
  format=PE32
  if grep -q '^Magic.*(PE32+)' <<<"$dump"; then
    format=PE32+
    # By the hook file's constructor, found in the symbol table (the build
    # does not strip the DLLs).
    grep -q ' t addonBindDelayedImports$' <<<"$(x86_64-w64-mingw32-nm "$dll")" \
      || fail "does not bind its delayed imports at load"
  fi
  [ "$status" -eq 0 ] && echo "check-win-dll: $dll: $format; no exports; imports: $imports; node.exe delay-loaded"
done
exit "$status"
