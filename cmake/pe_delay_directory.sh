#!/usr/bin/env bash
# Records a DLL's delay-load descriptors in its PE header (data directory 13),
# which GNU ld of this toolchain leaves empty, for PE32 (32-bit) and PE32+
# (64-bit) files alike. The descriptors are found by the
# __DELAY_IMPORT_DESCRIPTOR_ symbol that dlltool gives the first of them;
# the array ends with the zero descriptor of win_delay_load_hook.c.
#
#   pe_delay_directory.sh NM FILE
set -euo pipefail
nm="$1" dll="$2"

u64() { od -v -An -tu8 -j"$1" -N8 "$dll" | tr -d ' '; }
u32() { od -v -An -tu4 -j"$1" -N4 "$dll" | tr -d ' '; }
u16() { od -v -An -tu2 -j"$1" -N2 "$dll" | tr -d ' '; }
put32() {  # offset value
  local v=$2
  printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $((v & 255)) $((v >> 8 & 255)) $((v >> 16 & 255)) $((v >> 24 & 255)))" \
    | dd of="$dll" bs=1 seek="$1" conv=notrunc status=none
}

pe=$(u32 60)
[ "$(od -v -An -c -j"$pe" -N2 "$dll" | tr -d ' ')" = "PE" ] || { echo "$dll: not a PE file" >&2; exit 1; }
opt=$((pe + 24))
# The optional header's magic tells the layout: PE32 keeps a 4-byte
# ImageBase at offset 28 and its data directories at 96; PE32+ an 8-byte one
# at 24 and its directories at 112.
case "$(u16 "$opt")" in
  267) image_base=$(u32 $((opt + 28))) directories=$((opt + 96)) ;;
  523) image_base=$(u64 $((opt + 24))) directories=$((opt + 112)) ;;
  *) echo "$dll: neither PE32 nor PE32+" >&2; exit 1 ;;
esac
vma=$("$nm" "$dll" | awk '/ __DELAY_IMPORT_DESCRIPTOR_/ && !found { print $1; found = 1 }')
[ -n "$vma" ] || { echo "$dll: no delay-load descriptor" >&2; exit 1; }
first=$((16#$vma - image_base))

# Count the descriptors up to the zero one, by their file offsets.
sections=$(u16 $((pe + 6)))
table=$((opt + $(u16 $((pe + 20)))))
file_offset() {  # rva -> file offset
  local i s va size raw
  for ((i = 0; i < sections; i++)); do
    s=$((table + i * 40))
    va=$(u32 $((s + 12))) size=$(u32 $((s + 8))) raw=$(u32 $((s + 20)))
    if (( $1 >= va && $1 < va + size )); then echo $(($1 - va + raw)); return; fi
  done
  return 1
}
start=$(file_offset "$first")
count=0
while [ "$(od -v -An -tx1 -j$((start + count * 32)) -N32 "$dll" | tr -d ' \n' | tr -d 0)" != "" ]; do
  count=$((count + 1))
  [ "$count" -lt 64 ] || { echo "$dll: descriptor array has no end" >&2; exit 1; }
done
[ "$count" -gt 0 ] || { echo "$dll: empty descriptor array" >&2; exit 1; }

entry=$((directories + 13 * 8))
put32 "$entry" "$first"
put32 $((entry + 4)) $(((count + 1) * 32))
