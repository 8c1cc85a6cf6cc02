#!/bin/sh
# Scale: a 5 GiB image of 200 000 entries (mostly small files, a few large sparse files
# under /data) packed, extracted and packed again; peak memory and times of each step
# (/usr/bin/time -v), and e2fsck -fn of both images. Needs about 4 GiB of disk.
# Usage: bench/ext4_scale.sh [BUILD_DIR] [WORK_DIR]
set -eu
. "$(dirname "$0")/tree.sh"
BUILD=${1:-build}
WORK=${2:-$(mktemp -d /var/tmp/ext4-scale.XXXXXX)}
BIN=$BUILD/Brelvane/Bin
PATH=$PATH:/usr/sbin:/sbin
mkdir -p "$WORK"
TREE=$WORK/tree

if [ ! -d "$TREE" ]; then
  # 1000 folders x 199 files of 16 B to 8 KiB; 4 files of 1 GiB holding 64 MiB of data each.
  make_bench_tree "$TREE" 1000 0 199 16 8192 11
  python3 - "$TREE" <<'PY'
import os, random, sys
data = os.path.join(sys.argv[1], "data")
r = random.Random(11)
os.makedirs(data)
for f in range(4):
    with open(os.path.join(data, "sparse%d" % f), "wb") as fh:
        fh.truncate(1 << 30)
        for k in range(16):
            fh.seek(k * (64 << 20)); fh.write(r.randbytes(4 << 20))
PY
fi
echo "entries: $(find "$TREE" | wc -l), data: $(du -sh "$TREE" | cut -f1)"

step() {  # step NAME COMMAND...: peak memory and times of one run
  name=$1; shift
  /usr/bin/time -v "$@" > "$WORK/$name.out" 2> "$WORK/$name.time"
  awk -v n="$name" -F': ' '/Maximum resident/{m=$2} /Elapsed/{e=$2} /User time/{u=$2} /System time/{s=$2}
    END{printf "| %s | %s | %s s | %s s | %.1f MB |\n", n, e, u, s, m/1024}' "$WORK/$name.time"
}

rm -rf "$WORK/a.img" "$WORK/b.img" "$WORK/c.img" "$WORK/ex"
echo "| step | wall | user | system | peak memory |"
echo "|---|---|---|---|---|"
step pack "$BIN/make_ext4fs.exe" -l 5G "$WORK/a.img" "$TREE"
step extract "$BIN/Vellicor.exe" "$WORK/a.img" "$WORK/ex"
step repack "$BIN/make_ext4fs.exe" -l 5G "$WORK/b.img" "$WORK/ex"
step repack-shared "$BIN/make_ext4fs.exe" --share-blocks -l 5G "$WORK/c.img" "$WORK/ex"
grep "Shared blocks" "$WORK/repack-shared.out" || true
for img in a b c; do
  e2fsck -fn "$WORK/$img.img" > /dev/null 2>&1 && echo "$img.img: e2fsck -fn clean" || echo "$img.img: e2fsck -fn FAILED"
done
