#!/bin/sh
# The register access seam on the target: each probe function must hold exactly one memory
# access, of the width its name says.
#   usage: access_widths.sh SOURCE_DIR WORK_DIR
set -eu
src=$1; work=$2
mkdir -p "$work"
arm-none-eabi-g++ -std=c++20 -mcpu=cortex-m3 -mthumb -Os -ffreestanding -fno-exceptions -fno-rtti \
  -I "$src/Driver" -c "$src/tests/image/access_probe.cpp" -o "$work/access_probe.o"
arm-none-eabi-objdump -d --no-show-raw-insn "$work/access_probe.o" > "$work/access_probe.dis"

status=0
check() {  # function, expected mnemonic
  body=$(awk -v f="<$1>:" '$2 == f { on = 1; next } on && /^$/ { on = 0 } on' "$work/access_probe.dis")
  accesses=$(printf '%s\n' "$body" | grep -cE '\s(ldr|str)[bh]?(\.w)?\s' || true)
  wanted=$(printf '%s\n' "$body" | grep -cE "\s$2(\.w)?\s" || true)
  if [ "$accesses" -ne 1 ] || [ "$wanted" -ne 1 ]; then
    echo "FAIL $1: expected one $2, got:"; printf '%s\n' "$body"; status=1
  else
    echo "ok   $1: $(printf '%s\n' "$body" | grep -E "\s$2(\.w)?\s" | sed 's/^ *//')"
  fi
}
check probe_read8 ldrb
check probe_read16 ldrh
check probe_read32 ldr
check probe_write8 strb
check probe_write16 strh
check probe_write32 str
exit $status
