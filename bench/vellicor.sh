#!/bin/sh
# Times Vellicor.exe against debugfs rdump and against cp -a of the same tree (the floor),
# on an image of about 1 GiB made by mke2fs -d from tens of thousands of files; then on the
# same image made sparse by img2simg, which Vellicor.exe reads directly.
# Usage: bench/vellicor.sh [BUILD_DIR] [WORK_DIR]
#   BEFORE=FILE  also times an older Vellicor.exe in the same runs
set -eu
. "$(dirname "$0")/tree.sh"
BUILD=${1:-build}
WORK=${2:-$(mktemp -d /var/tmp/vellicor-bench.XXXXXX)}
TOOL=$BUILD/Brelvane/Bin/Vellicor.exe
PATH=$PATH:/usr/sbin:/sbin
mkdir -p "$WORK"
TREE=$WORK/tree IMG=$WORK/system.img SPARSE=$WORK/sparse.img

if [ ! -f "$IMG" ]; then
  rm -rf "$TREE"
  # 40 folders x 1000 small files (1-16 KiB), plus 60 files of 12 MiB: about 1 GiB.
  make_bench_tree "$TREE" 40 60
  mke2fs -F -q -t ext4 -d "$TREE" "$IMG" 1600M
fi
[ -f "$SPARSE" ] || img2simg "$IMG" "$SPARSE"
du -sh "$TREE" "$IMG" "$SPARSE"

hyperfine --warmup 1 --runs 5 --export-markdown "$WORK/hyperfine.md" \
  --prepare "rm -rf $WORK/out; sync" \
  -n "Vellicor.exe" "$TOOL $IMG $WORK/out" \
  -n "debugfs rdump" "mkdir -p $WORK/out && debugfs -R 'rdump / $WORK/out' $IMG" \
  -n "cp -a (floor)" "cp -a $TREE $WORK/out"
cat "$WORK/hyperfine.md"

if [ -n "${BEFORE:-}" ]; then
  hyperfine --warmup 1 --runs 5 --export-markdown "$WORK/hyperfine-sparse.md" \
    --prepare "rm -rf $WORK/out; sync" \
    -n "Vellicor.exe sparse" "$TOOL $SPARSE $WORK/out" \
    -n "before: Vellicor.exe sparse" "$BEFORE $SPARSE $WORK/out" \
    -n "cp -a (floor)" "cp -a $TREE $WORK/out"
else
  hyperfine --warmup 1 --runs 5 --export-markdown "$WORK/hyperfine-sparse.md" \
    --prepare "rm -rf $WORK/out; sync" \
    -n "Vellicor.exe sparse" "$TOOL $SPARSE $WORK/out" \
    -n "cp -a (floor)" "cp -a $TREE $WORK/out"
fi
cat "$WORK/hyperfine-sparse.md"

for img in "$IMG" "$SPARSE"; do
  rm -rf "$WORK/out"
  echo "Vellicor.exe $img:"
  /usr/bin/time -v "$TOOL" "$img" "$WORK/out" 2>&1 >/dev/null | grep -E "Maximum resident|Elapsed"
done
rm -rf "$WORK/out"; mkdir -p "$WORK/out"
echo "debugfs rdump:"
/usr/bin/time -v debugfs -R "rdump / $WORK/out" "$IMG" 2>&1 >/dev/null | grep -E "Maximum resident|Elapsed"
rm -rf "$WORK/out"
