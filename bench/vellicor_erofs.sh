#!/bin/sh
# Times Vellicor.exe against fsck.erofs --extract on the benchmark tree of bench/vellicor.sh
# (about 1 GiB, 40 000 files) packed by mkfs.erofs -zlz4hc, and on a text tree that LZ4HC
# really compresses (so the decoder, not the copy, is what is timed).
# Usage: bench/vellicor_erofs.sh [BUILD_DIR] [WORK_DIR]
set -eu
. "$(dirname "$0")/tree.sh"
BUILD=${1:-build}
WORK=${2:-$(mktemp -d /var/tmp/vellicor-erofs-bench.XXXXXX)}
TOOL=$BUILD/Brelvane/Bin/Vellicor.exe
PATH=$PATH:/usr/sbin:/sbin
mkdir -p "$WORK"
TREE=$WORK/tree TEXT=$WORK/text

if [ ! -d "$TREE" ]; then
  # The same tree as bench/vellicor.sh: 40 folders x 1000 files of 1-16 KiB, 60 of 12 MiB.
  make_bench_tree "$TREE" 40 60
fi
[ -d "$TEXT" ] || make_text_tree "$TEXT"  # about 160 MiB of varied text in 5 000 files
[ -f "$WORK/system.img" ] || mkfs.erofs --quiet -zlz4hc "$WORK/system.img" "$TREE"
[ -f "$WORK/text.img" ] || mkfs.erofs --quiet -zlz4hc "$WORK/text.img" "$TEXT"
du -sh "$TREE" "$WORK/system.img" "$TEXT" "$WORK/text.img"

for name in system text; do
  hyperfine --warmup 1 --runs 5 --export-markdown "$WORK/hyperfine-$name.md" \
    --prepare "rm -rf $WORK/out; sync" \
    -n "Vellicor.exe" "$TOOL $WORK/$name.img $WORK/out" \
    -n "fsck.erofs --extract" "fsck.erofs --extract=$WORK/out $WORK/$name.img"
  cat "$WORK/hyperfine-$name.md"
  rm -rf "$WORK/out"
  echo "Vellicor.exe $name.img:"
  /usr/bin/time -v "$TOOL" "$WORK/$name.img" "$WORK/out" 2>&1 >/dev/null | grep -E "Maximum resident|Elapsed"
  rm -rf "$WORK/out"
  echo "fsck.erofs --extract $name.img:"
  /usr/bin/time -v fsck.erofs --extract="$WORK/out" "$WORK/$name.img" 2>&1 >/dev/null | grep -E "Maximum resident|Elapsed"
  rm -rf "$WORK/out"
done
