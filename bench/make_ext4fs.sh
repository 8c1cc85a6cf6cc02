#!/bin/sh
# Times make_ext4fs.exe (raw and sparse) against mke2fs -d (raw) and mke2fs -d + img2simg
# (sparse), and against cp -a of the same tree (the floor): about 1 GiB in tens of
# thousands of files.
# Usage: bench/make_ext4fs.sh [BUILD_DIR] [WORK_DIR]
set -eu
. "$(dirname "$0")/tree.sh"
BUILD=${1:-build}
WORK=${2:-$(mktemp -d /var/tmp/make_ext4fs-bench.XXXXXX)}
TOOL=$BUILD/Brelvane/Bin/make_ext4fs.exe
PATH=$PATH:/usr/sbin:/sbin
mkdir -p "$WORK"
TREE=$WORK/tree SIZE=1600M

if [ ! -d "$TREE" ]; then
  # 40 folders x 1000 small files (1-16 KiB), plus 60 files of 12 MiB: about 1 GiB.
  make_bench_tree "$TREE" 40 60
fi
du -sh "$TREE"

hyperfine --warmup 1 --runs 5 --export-markdown "$WORK/hyperfine.md" \
  --prepare "rm -rf $WORK/out $WORK/out.img $WORK/out.simg; sync" \
  -n "make_ext4fs.exe (raw)" "$TOOL -l $SIZE $WORK/out.img $TREE" \
  -n "make_ext4fs.exe -s (sparse)" "$TOOL -s -l $SIZE $WORK/out.img $TREE" \
  -n "mke2fs -d (raw)" "mke2fs -F -q -t ext4 -d $TREE $WORK/out.img $SIZE" \
  -n "mke2fs -d + img2simg (sparse)" "mke2fs -F -q -t ext4 -d $TREE $WORK/out.img $SIZE && img2simg $WORK/out.img $WORK/out.simg" \
  -n "cp -a (floor)" "cp -a $TREE $WORK/out"
cat "$WORK/hyperfine.md"

for cmd in "$TOOL -l $SIZE $WORK/out.img $TREE" "$TOOL -s -l $SIZE $WORK/out.img $TREE" \
           "mke2fs -F -q -t ext4 -d $TREE $WORK/out.img $SIZE"; do
  rm -f "$WORK/out.img"
  echo "$cmd"
  # shellcheck disable=SC2086
  /usr/bin/time -v $cmd 2>&1 >/dev/null | grep -E "Maximum resident|Elapsed"
done
rm -rf "$WORK/out" "$WORK/out.img" "$WORK/out.simg"
