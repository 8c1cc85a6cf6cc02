#!/bin/sh
# Times Vellicor.exe against fsck.erofs --extract on a large tree of random files (61 000 small
# ones, 8 blobs) packed by mkfs.erofs -zlz4hc, and on a text tree that LZ4HC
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
  # 61 folders x 1000 files of 1-16 KiB and 8 of 12 MiB (719 MB, a 642 MB image): the entry
  # count of the ext4 benchmark, with fewer blobs than bench/vellicor.sh, whose 1.2 GB of
  # random bytes mkfs.erofs -zlz4hc takes over half an hour to pack on two cores.
  make_bench_tree "$TREE" 61 8
fi
[ -d "$TEXT" ] || make_text_tree "$TEXT"  # about 160 MiB of varied text in 5 000 files
[ -f "$WORK/system.img" ] || mkfs.erofs --quiet -zlz4hc "$WORK/system.img" "$TREE"
[ -f "$WORK/text.img" ] || mkfs.erofs --quiet -zlz4hc "$WORK/text.img" "$TEXT"
du -sh "$TREE" "$WORK/system.img" "$TEXT" "$WORK/text.img"

# Vellicor.exe decodes on every core it may use; on one core (taskset) it shows what the
# others add. The machine's load is printed with each result: wall times mean little above 1.5.
for name in system text; do
  uptime
  hyperfine --warmup 1 --runs ${RUNS:-5} --export-markdown "$WORK/hyperfine-$name.md" \
    --prepare "rm -rf $WORK/out; sync" \
    -n "Vellicor.exe" "$TOOL $WORK/$name.img $WORK/out" \
    -n "Vellicor.exe on one core" "taskset -c 0 $TOOL $WORK/$name.img $WORK/out" \
    -n "fsck.erofs --extract" "fsck.erofs --extract=$WORK/out $WORK/$name.img"
  uptime
  cat "$WORK/hyperfine-$name.md"
  rm -rf "$WORK/out"
  echo "Vellicor.exe $name.img:"
  /usr/bin/time -v "$TOOL" "$WORK/$name.img" "$WORK/out" 2>&1 >/dev/null | grep -E "Maximum resident|Elapsed|User time|System time"
  rm -rf "$WORK/out"
  echo "fsck.erofs --extract $name.img:"
  /usr/bin/time -v fsck.erofs --extract="$WORK/out" "$WORK/$name.img" 2>&1 >/dev/null | grep -E "Maximum resident|Elapsed|User time|System time"
  rm -rf "$WORK/out"
done
