#!/bin/sh
# The channel readers of the library, as linked into the Pulse example: Timer_1234_Lire_Date and
# Timer_1234_Lire_Duree each read their table element with one halfword load, and store nothing.
#   usage: reader_widths.sh IMAGE.elf WORK_DIR
set -eu
elf=$1; work=$2
mkdir -p "$work"
arm-none-eabi-objdump -d --no-show-raw-insn "$elf" > "$work/image.dis"
status=0
for f in Timer_1234_Lire_Date Timer_1234_Lire_Duree; do
  body=$(awk -v f="<$f>:" '$2 == f { on = 1; next } on && /^$/ { on = 0 } on' "$work/image.dis")
  halves=$(printf '%s\n' "$body" | grep -cE '\sldrh[a-z]*(\.w)?\s' || true)
  others=$(printf '%s\n' "$body" | grep -cE '\s(str[a-z]*|ldrb[a-z]*|ldrsh[a-z]*|ldrd[a-z]*|ldm[a-z]*)(\.w)?\s' || true)
  if [ -z "$body" ] || [ "$halves" -ne 1 ] || [ "$others" -ne 0 ]; then
    echo "FAIL $f: expected one halfword load and no store, got:"; printf '%s\n' "$body"; status=1
  else
    echo "ok   $f: $(printf '%s\n' "$body" | grep -E '\sldrh' | sed 's/^ *//')"
  fi
done
exit $status
