#!/usr/bin/env bash
# Times bootimg.exe against Debian's unpack_bootimg / mkbootimg on a large boot image
# (64 MiB kernel, gzip ramdisk of a 96 MiB cpio) and against a plain copy of the image;
# prints hyperfine tables and peak memory (/usr/bin/time -v).
# Usage: bench/bootimg.sh BIN_DIR [WORK_DIR]
set -euo pipefail
BIN=$(realpath "${1:?usage: bootimg.sh BIN_DIR [WORK_DIR]}")
WORK=${2:-$(mktemp -d)}
mkdir -p "$WORK" && cd "$WORK"
RUNS=${RUNS:-5}

if [ ! -f boot.img ]; then
  head -c 64M /dev/urandom > kernel
  # A ramdisk folder of 3000 files, half text-like, packed into a newc cpio.
  mkdir -p tree && python3 -c '
import os
for i in range(1, 3001):
    data = os.urandom(16384) if i % 2 == 0 else (b"line %d\n" % i) * 6000
    open("tree/f%d" % i, "wb").write(data)
'
  head -c 4M /dev/urandom > dtb
  python3 - <<'PY'
import os
def ent(name, mode, data=b''):
    nb = name.encode() + b'\0'
    h = '070701' + ''.join('%08X' % v for v in [0, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(nb), 0])
    b = h.encode() + nb
    b += b'\0' * ((4 - len(b) % 4) % 4) + data
    return b + b'\0' * ((4 - len(b) % 4) % 4)
out = ent('.', 0o40755)
for n in sorted(os.listdir('tree')):
    out += ent(n, 0o100644, open('tree/' + n, 'rb').read())
out += ent('TRAILER!!!', 0)
open('ramdisk.cpio', 'wb').write(out)
PY
  gzip -n -6 -c ramdisk.cpio > ramdisk.gz
  mkbootimg --header_version 2 --kernel kernel --ramdisk ramdisk.gz --dtb dtb --pagesize 4096 -o boot.img
fi
ls -l boot.img ramdisk.cpio

hf() { hyperfine --warmup 1 --runs "$RUNS" --style basic "$@"; }

echo "== unpack (ours also unpacks the ramdisk into a folder)"
hf --prepare 'rm -rf ours peer; mkdir ours peer' \
  -n ours "$BIN/bootimg.exe --unpack-bootimg boot.img ours" \
  -n unpack_bootimg "unpack_bootimg --boot_img boot.img --out peer" \
  -n 'cp of image' "cp boot.img ours/copy.img"

rm -rf ours && mkdir ours && "$BIN/bootimg.exe" --unpack-bootimg boot.img ours > /dev/null
rm -rf peer && mkdir peer && unpack_bootimg --boot_img boot.img --out peer > /dev/null

echo "== repack unchanged (ours compares the folder, then reuses ramdisk.packed)"
hf --prepare 'rm -f new.img' \
  -n ours "$BIN/bootimg.exe --repack-bootimg ours new.img" \
  -n mkbootimg "mkbootimg --header_version 2 --kernel peer/kernel --ramdisk peer/ramdisk --dtb peer/dtb --pagesize 4096 -o new.img" \
  -n 'cp of image' "cp boot.img new.img"
cmp new.img boot.img && echo "identical"

echo "== repack after an edit (ours rebuilds and gzips the ramdisk; peer: gzip -n -9 + mkbootimg)"
echo edited >> ours/ramdisk/f1
hf --prepare 'rm -f new.img' \
  -n ours "$BIN/bootimg.exe --repack-bootimg ours new.img" \
  -n 'gzip -9 + mkbootimg' "gzip -n -9 -c ramdisk.cpio > rd.gz && mkbootimg --header_version 2 --kernel peer/kernel --ramdisk rd.gz --dtb peer/dtb --pagesize 4096 -o new.img"

echo "== peak memory"
rm -rf ours && mkdir ours
/usr/bin/time -v "$BIN/bootimg.exe" --unpack-bootimg boot.img ours 2>&1 >/dev/null | grep -E "Maximum resident"
/usr/bin/time -v "$BIN/bootimg.exe" --repack-bootimg ours new.img 2>&1 >/dev/null | grep -E "Maximum resident"
echo edited >> ours/ramdisk/f1
/usr/bin/time -v "$BIN/bootimg.exe" --repack-bootimg ours new.img 2>&1 >/dev/null | grep -E "Maximum resident"
