#!/bin/sh
# Times the "System" tab's unpack through the window (bench/window_unpack.cpp: START, the
# extractor's listing captured into the log pane) against Vellicor.exe alone with the same
# command line and its listing thrown away, on an image of about 1 GiB with about 61 000
# entries made by mke2fs -d.
# Usage: bench/window_unpack.sh [BUILD_DIR] [WORK_DIR]
#   BEFORE=FILE  also times an older window_unpack in the same runs
set -eu
. "$(dirname "$0")/tree.sh"
BUILD=$(cd "${1:-build}" && pwd)
WORK=${2:-$(mktemp -d /var/tmp/window-bench.XXXXXX)}
DRIVER=$BUILD/bench/window_unpack
PATH=$PATH:/usr/sbin:/sbin
mkdir -p "$WORK/program"
TREE=$WORK/tree PROGRAM=$WORK/program

if [ ! -f "$PROGRAM/system.img" ]; then
  rm -rf "$TREE"
  # 61 folders x 1000 small files (1-16 KiB), plus 40 files of 12 MiB: about 1 GiB.
  make_bench_tree "$TREE" 61 40
  mke2fs -F -q -t ext4 -d "$TREE" "$PROGRAM/system.img" 1600M
  rm -rf "$TREE"
fi
rm -rf "$PROGRAM/Bin"
ln -s "$BUILD/Brelvane/Bin" "$PROGRAM/Bin"
du -sh "$PROGRAM/system.img"
echo "entries: $(cd "$PROGRAM" && Bin/Vellicor.exe system.img "$WORK/count" -i | wc -l)"
rm -rf "$WORK/count"

CLEAN="rm -rf $PROGRAM/system $PROGRAM/system_old; sync"
set -- -n "Vellicor.exe alone" "cd $PROGRAM && Bin/Vellicor.exe system.img system -i > /dev/null" \
       -n "window unpack" "$DRIVER $PROGRAM"
[ -n "${BEFORE:-}" ] && set -- "$@" -n "before: window unpack" "$BEFORE $PROGRAM"
hyperfine --warmup 1 --runs 5 --export-markdown "$WORK/hyperfine.md" --prepare "$CLEAN" "$@"
cat "$WORK/hyperfine.md"

for run in "cd $PROGRAM && Bin/Vellicor.exe system.img system -i > /dev/null" "$DRIVER $PROGRAM"; do
  sh -c "$CLEAN"
  echo "$run:"
  /usr/bin/time -v sh -c "$run" 2>&1 | grep -E "Maximum resident|Elapsed|User time|System time|lines in the log|window process CPU"
done
sh -c "$CLEAN"
