#!/usr/bin/env bash
# Times superimg.exe on a sparse super image of about 1 GiB (three partitions of random
# bytes with zero stretches, two slots) against our simg2img on the same file, and the
# repacks against img2simg / a plain copy; prints hyperfine tables and peak memory.
# Usage: bench/super.sh BIN_DIR [WORK_DIR]
set -euo pipefail
BIN=$(realpath "${1:?usage: super.sh BIN_DIR [WORK_DIR]}")
WORK=${2:-$(mktemp -d)}
mkdir -p "$WORK" && cd "$WORK"
RUNS=${RUNS:-5}

if [ ! -f super.simg ]; then
  mkdir -p src
  # Partitions as images are: data with zero stretches (every fourth MiB), sizes in MiB.
  python3 - <<'PY'
import os
for name, mib in (("system", 640), ("vendor", 256), ("product", 128)):
    with open("src/%s.img" % name, "wb") as f:
        for i in range(mib):
            f.write(bytes(1 << 20) if i % 4 == 3 else os.urandom(1 << 20))
PY
  {
    echo "geometry metadata_max_size=65536 metadata_slot_count=2 logical_block_size=4096"
    for slot in 0 1; do
      echo "slot $slot version=10.0 flags=none"
      echo "block_device super size=0 first_logical_sector=2048 alignment=1048576 alignment_offset=0 flags=none"
      echo "group default maximum_size=0 flags=none"
      echo "group main_a maximum_size=1610612736 flags=none"
      echo "group main_b maximum_size=1610612736 flags=none"
      for p in system vendor product; do
        echo "partition ${p}_a group=main_a attributes=readonly extents=none image=$p.img"
        echo "partition ${p}_b group=main_b attributes=readonly extents=none"
      done
    done
  } > src/super.txt
  "$BIN/superimg.exe" --repack-super src super.simg --sparse --size 1342177280 > /dev/null
fi
ls -l super.simg

hf() { hyperfine --warmup 1 --runs "$RUNS" --style basic "$@"; }

echo "== unpack a sparse super (every partition) vs. expanding the same file"
hf --prepare 'rm -rf out raw.img' \
  -n 'superimg.exe --unpack-super' "$BIN/superimg.exe --unpack-super super.simg out" \
  -n 'simg2img (ours)' "$BIN/simg2img super.simg raw.img"

rm -rf out && "$BIN/superimg.exe" --unpack-super super.simg out > /dev/null
"$BIN/simg2img" super.simg raw.img

echo "== repack unchanged: raw and sparse, vs. a copy of the raw image and img2simg"
hf --prepare 'rm -f new.img new.simg copy.img' \
  -n 'superimg.exe --repack-super (raw)' "$BIN/superimg.exe --repack-super out new.img" \
  -n 'superimg.exe --repack-super --sparse' "$BIN/superimg.exe --repack-super out new.simg --sparse" \
  -n 'cp of raw image' "cp raw.img copy.img" \
  -n 'img2simg of raw image' "img2simg raw.img new.simg"
"$BIN/superimg.exe" --repack-super out new.img > /dev/null && cmp new.img raw.img && echo "raw repack identical"

echo "== peak memory"
rm -rf out
/usr/bin/time -v "$BIN/superimg.exe" --unpack-super super.simg out 2>&1 >/dev/null | grep -E "Maximum resident"
/usr/bin/time -v "$BIN/simg2img" super.simg raw.img 2>&1 >/dev/null | grep -E "Maximum resident"
/usr/bin/time -v "$BIN/superimg.exe" --repack-super out new.img 2>&1 >/dev/null | grep -E "Maximum resident"
/usr/bin/time -v "$BIN/superimg.exe" --repack-super out new.simg --sparse 2>&1 >/dev/null | grep -E "Maximum resident"
