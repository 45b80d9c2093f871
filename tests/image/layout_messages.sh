#!/bin/sh
# The products' RAM layout, as their rules in cmake/firmware.cmake declare it, stops a link that
# moves it with the messages to the byte: three 4-byte maram words beside the library's 0xA0 bytes
# (Tintelle has 8 bytes there, Flimmer 4) must fail on the data size and on the stack.
#   usage: layout_messages.sh SOURCE_DIR FIRMWARE_DIR WORK_DIR
set -eu
src=$1; fw=$2; work=$3
mkdir -p "$work"
cat > "$work/moved.S" <<'ASM'
    .syntax unified
    .thumb
    .section .data.lib, "aw"
    .space  0xA0
    .section maram, "aw"
    .space  12
    .text
    .global main
    .thumb_func
main:
    b       .
ASM
status=0
for image_size in Tintelle:0xA8 Flimmer:0xA4; do
  image=${image_size%%:*}; size=${image_size#*:}
  if arm-none-eabi-gcc -mcpu=cortex-m3 -mthumb -nostdlib -nostartfiles \
       -T "$src/cmake/stm32f103.ld" -T "$fw/layout/$image.ld" \
       -Wl,--defsym=DATA_SIZE_EXPECTED="$size" -Wl,--no-warn-rwx-segments \
       "$work/moved.S" "$src/Src/startup-rvds.S" -o "$work/moved.elf" 2> "$work/$image.txt"; then
    echo "FAIL $image: the moved layout linked"; status=1; continue
  fi
  for message in \
      "RAM: the initialised data is not the size this image declares: a variable was added or removed" \
      "STACK moved: it must occupy 0x200000A8..0x200004A7" \
      "__initial_sp moved: it must be 0x200004A8"; do
    if grep -qF "$message" "$work/$image.txt"; then
      echo "ok   $image: $message"
    else
      echo "FAIL $image: no \"$message\" in:"; cat "$work/$image.txt"; status=1
    fi
  done
done
exit $status
