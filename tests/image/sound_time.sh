#!/bin/sh
# scripts/sound-time, the time `make run` gives Tintelle: the real image's table, longer tables
# (a fake nm prints their symbol), and an image without a table.
#   usage: sound_time.sh SOURCE_DIR FIRMWARE_DIR WORK_DIR
set -eu
src=$1; fw=$2; work=$3
tool=$src/scripts/sound-time
mkdir -p "$work"
status=0
expect() {  # expect NAME WANTED GOT
  if [ "$2" = "$3" ]; then echo "ok   $1: $3"; else echo "FAIL $1: expected $2, got $3"; status=1; fi
}

# The real image: Son holds as many samples as LongueurSon says (the count the engine reads);
# 5512 samples last 502 ms, so the floor of 600 ms applies.
elf=$fw/Tintelle.elf
son_bytes=$(arm-none-eabi-nm -S "$elf" | awk '$4 == "Son" { print $2 }')
addr=$(arm-none-eabi-nm "$elf" | awk '$3 == "LongueurSon" { print $1 }')
word=$(arm-none-eabi-objdump -s -j SecSon --start-address=0x"$addr" \
         --stop-address=$((0x$addr + 4)) "$elf" | awk '$1 ~ /^[0-9a-f]+$/ && NF >= 2 { print $2; exit }')
le=$(echo "$word" | sed 's/\(..\)\(..\)\(..\)\(..\)/\4\3\2\1/')
expect "Tintelle's table: samples of Son against LongueurSon" $((0x$le)) $((0x$son_bytes / 2))
expect "Tintelle's image" 600 "$("$tool" "$elf")"

# Longer tables: samples x 91 us, rounded up, plus 50 ms.
for case in "f760 2932 31664-samples" "4000 796 8192-samples" "1a2c 600 3350-samples"; do
  set -- $case
  printf '#!/bin/sh\necho "08000784 0000%s R Son"\n' "$1" > "$work/nm"
  chmod +x "$work/nm"
  expect "table of $3" "$2" "$(NM=$work/nm "$tool" "$elf")"
done

# An image without the table: exit 1, one line naming the image.
if msg=$("$tool" "$fw/Flimmer.elf" 2>&1); then
  echo "FAIL Flimmer's image: accepted, printed $msg"; status=1
else
  case $msg in
    *"$fw/Flimmer.elf"*Son*) echo "ok   Flimmer's image refused: $msg" ;;
    *) echo "FAIL Flimmer's image: message $msg"; status=1 ;;
  esac
fi
exit $status
