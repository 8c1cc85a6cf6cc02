#!/bin/sh
# Times make_erofs.exe against mkfs.erofs on the same trees, LZ4HC at the same level, and
# compares the image sizes: the text tree of bench/vellicor_erofs.sh (what LZ4HC compresses)
# and the benchmark tree of bench/vellicor.sh (about 1 GiB, 40 000 files of random bytes).
# Usage: bench/make_erofs.sh [BUILD_DIR] [WORK_DIR] [TREES]   (TREES: "text system" by default)
set -eu
. "$(dirname "$0")/tree.sh"
BUILD=${1:-build}
WORK=${2:-$(mktemp -d /var/tmp/make-erofs-bench.XXXXXX)}
TREES=${3:-text system}
TOOL=$BUILD/Brelvane/Bin/make_erofs.exe
PATH=$PATH:/usr/sbin:/sbin
mkdir -p "$WORK"
[ -d "$WORK/text" ] || make_text_tree "$WORK/text"
case " $TREES " in *" system "*) [ -d "$WORK/system" ] || make_bench_tree "$WORK/system" 40 60 ;; esac

for name in $TREES; do
  for p in 4K 64K; do
    c=$(( $(echo $p | tr -d K) * 1024 ))
    if [ "$p" = 4K ]; then mk="mkfs.erofs --quiet -zlz4hc -T0"; else mk="mkfs.erofs --quiet -zlz4hc -C$c -T0"; fi
    hyperfine --warmup 1 --runs 3 --export-markdown "$WORK/hyperfine-$name-$p.md" \
      --prepare "rm -f $WORK/ours.img $WORK/peer.img; sync" \
      -n "make_erofs.exe -z lz4hc -P $p" "$TOOL -z lz4hc -P $p -T 0 $WORK/ours.img $WORK/$name" \
      -n "$mk" "$mk $WORK/peer.img $WORK/$name"
    cat "$WORK/hyperfine-$name-$p.md"
    rm -f "$WORK/ours.img" "$WORK/peer.img"
    echo "make_erofs.exe -P $p, $name:"
    /usr/bin/time -v "$TOOL" -z lz4hc -P $p -T 0 "$WORK/ours.img" "$WORK/$name" 2>&1 >/dev/null |
      grep -E "Maximum resident|Elapsed|Percent of CPU"
    echo "$mk, $name:"
    /usr/bin/time -v $mk "$WORK/peer.img" "$WORK/$name" 2>&1 >/dev/null | grep -E "Maximum resident|Elapsed|Percent of CPU"
    fsck.erofs "$WORK/ours.img" >/dev/null
    echo "sizes ($name, $p): ours $(stat -c %s "$WORK/ours.img") peer $(stat -c %s "$WORK/peer.img")"
  done
done
