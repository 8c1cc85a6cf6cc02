#!/bin/sh
# make_erofs.exe against mkfs.erofs -zlz4hc on the same trees, LZ4HC at the same level, with
# 4 KiB and 64 KiB clusters: one line per case with the ratios ours / peer of image size,
# median wall time and peak memory, and the load average the run saw (the machine may be shared).
# Trees: the text tree of bench/vellicor_erofs.sh (what LZ4HC compresses) and, when asked, the
# benchmark tree of bench/vellicor.sh (about 1 GiB of random bytes, 40 000 files).
# Usage: bench/make_erofs.sh [BUILD_DIR] [WORK_DIR] [TREES]   (TREES: "text" by default, or "text system")
set -eu
. "$(dirname "$0")/tree.sh"
BUILD=${1:-build}
WORK=${2:-$(mktemp -d /var/tmp/make-erofs-bench.XXXXXX)}
TREES=${3:-text}
TOOL=$BUILD/Brelvane/Bin/make_erofs.exe
RUNS=${RUNS:-5}
PATH=$PATH:/usr/sbin:/sbin
mkdir -p "$WORK"
[ -d "$WORK/text" ] || make_text_tree "$WORK/text"
case " $TREES " in *" system "*) [ -d "$WORK/system" ] || make_bench_tree "$WORK/system" 40 60 ;; esac

# median wall seconds, largest peak RSS (kB) and median CPU seconds (user + system) of RUNS runs.
measure() {
  for i in $(seq "$RUNS"); do
    rm -f "$WORK/out.img"
    sync
    /usr/bin/time -f "%e %M %U %S" -o "$WORK/time.txt" "$@" >/dev/null
    cat "$WORK/time.txt"
  done | awk '{print $1, $2, $3 + $4}' | sort -n >"$WORK/runs.txt"
  awk '{if ($2>m) m=$2} END {print m}' "$WORK/runs.txt" >"$WORK/mem.txt"
  echo "$(awk -v n="$RUNS" 'NR==int((n+1)/2) {print $1}' "$WORK/runs.txt") $(cat "$WORK/mem.txt")" \
    "$(sort -k3 -n "$WORK/runs.txt" | awk -v n="$RUNS" 'NR==int((n+1)/2) {print $3}')"
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-8s %-4s %12s %12s %7s %8s %8s %7s %8s %8s %7s %9s %9s %7s\n' tree pcl ours_bytes peer_bytes size \
  ours_s peer_s time ours_cpu peer_cpu cpu ours_kB peer_kB memory
for name in $TREES; do
  for p in 4K 64K; do
    c=$(($(echo $p | tr -d K) * 1024))
    set -- $(measure "$TOOL" -z lz4hc -P $p -T 0 "$WORK/out.img" "$WORK/$name")
    ow=$1 om=$2 oc=$3
    fsck.erofs "$WORK/out.img" >/dev/null
    os=$(stat -c %s "$WORK/out.img")
    set -- $(measure mkfs.erofs --quiet -zlz4hc -C$c -T0 "$WORK/out.img" "$WORK/$name")
    pw=$1 pm=$2 pc=$3
    ps=$(stat -c %s "$WORK/out.img")
    awk -v n="$name" -v p="$p" -v os="$os" -v ps="$ps" -v ow="$ow" -v pw="$pw" -v om="$om" -v pm="$pm" \
      -v oc="$oc" -v pc="$pc" 'BEGIN {
      printf "%-8s %-4s %12d %12d %7.4f %8.2f %8.2f %7.2f %8.2f %8.2f %7.2f %9d %9d %7.2f\n", n, p, os, ps, os/ps,
        ow, pw, ow/pw, oc, pc, oc/pc, om, pm, om/pm }'
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
rm -f "$WORK/out.img" "$WORK/time.txt" "$WORK/runs.txt" "$WORK/mem.txt"
