#!/usr/bin/env bash
# Checks the shape of a Windows add-on DLL, 32-bit or 64-bit: it exports
# nothing, imports only system DLLs (no MinGW runtime DLL), and binds Node-API
# through a delayed import of "node.exe" (in the header's delay-import
# directory, as LLD's --delayload records it) rather than an ordinary import.
#
#   scripts/check-win-dll.sh build/win32-ia32/vimbrel.node build/win32-x64/*.node ...
#
# Prints one verdict per file ("ok" or "FAILED" with the reasons) and exits 1
# when any file fails or is no Windows DLL, or when no file is given.
set -euo pipefail
if [ "$#" -eq 0 ]; then
  echo "check-win-dll: no file given (usage: $0 DLL...)" >&2
  exit 2
fi
status=0
for dll in "$@"; do
  problems=()
  fail() { problems+=("$*"); }
  # The x86_64 objdump reads PE32 and PE32+; the i686 one only PE32.
  if [ ! -f "$dll" ]; then
    echo "check-win-dll: $dll: FAILED: no such file" >&2
    status=1
    continue
  fi
  dump=$(x86_64-w64-mingw32-objdump -p "$dll" 2>/dev/null) || dump=
  if ! grep -qx $'\tDLL' <<<"$dump"; then
    echo "check-win-dll: $dll: FAILED: not a Windows DLL" >&2
    status=1
    continue
  fi
  # Debian's awk (mawk) knows no \s: the class is spelt out.
  exports=$(awk '/^\[Ordinal\/Name Pointer\] Table/{on=1;next} on&&/^[ \t]*\[/{n++} on&&/^$/{on=0} END{print n+0}' <<<"$dump")
  [ "$exports" -eq 0 ] || fail "exports $exports symbol(s)"
  imports=$(grep -oP 'DLL Name: \K\S+' <<<"$dump" | tr 'A-Z' 'a-z' | sort -u | tr '\n' ' ')
  for lib in $imports; do
    case "$lib" in
      kernel32.dll|user32.dll|msvcrt.dll|advapi32.dll|setupapi.dll) ;;
      node.exe) fail "imports node.exe directly instead of by delayed loading" ;;
      *) fail "depends on $lib" ;;
    esac
  done
  # The header records the delay-load descriptors, and one names node.exe.
  grep -qE '^Entry d [0-9a-f]*[1-9a-f][0-9a-f]* [0-9a-f]+ Delay Import Directory' <<<"$dump" \
    || fail "records no delay-load imports"
  delayed=$(llvm-readobj --coff-imports "$dll" 2>/dev/null \
    | awk '/^DelayImport \{/ { on = 1; next } on && /Name:/ { print tolower($2); on = 0 }' | sort -u | tr '\n' ' ')
  [ "${delayed% }" = node.exe ] || fail "delay-loads ${delayed:-nothing} instead of node.exe alone"
  format=PE32
  grep -q '^Magic.*(PE32+)' <<<"$dump" && format=PE32+
  if [ "${#problems[@]}" -eq 0 ]; then
    echo "check-win-dll: $dll: ok: $format; no exports; imports: ${imports% }; node.exe delay-loaded"
  else
    status=1
    joined=$(printf '%s; ' "${problems[@]}")
    echo "check-win-dll: $dll: FAILED: $format; ${joined%; }" >&2
  fi
done
exit "$status"
