#!/bin/sh
# The smallest image size each packer accepts for the same tree and the same parameters:
# make_ext4fs.exe (given the folder Vellicor.exe extracted from an mke2fs -d image, so it
# takes that image's block size, blocks per group, inode ratio, journal size and features)
# against mke2fs -d with those parameters, once with the source's inode ratio and once with
# only as many inodes as the tree has entries. Sizes are searched in steps of 64 KiB.
# Usage: bench/ext4_min_size.sh [BUILD_DIR] [WORK_DIR]
set -eu
BUILD=${1:-build}
WORK=${2:-$(mktemp -d /var/tmp/ext4-min-size.XXXXXX)}
BIN=$BUILD/Brelvane/Bin
PATH=$PATH:/usr/sbin:/sbin
mkdir -p "$WORK"

# Trees: the packer benchmark's mix (scaled down), many small files, and sparse files.
python3 - "$WORK" <<'PY'
import os, random, sys
w = sys.argv[1]
r = random.Random(7)
def tree(name, make):
    root = os.path.join(w, name)
    if not os.path.isdir(root):
        os.makedirs(root)
        make(root)
def mix(root):
    for d in range(10):
        p = os.path.join(root, "app", "dir%02d" % d); os.makedirs(p)
        for f in range(500):
            open(os.path.join(p, "f%04d.bin" % f), "wb").write(r.randbytes(r.randint(1024, 16384)))
    os.makedirs(os.path.join(root, "big"))
    for f in range(8):
        open(os.path.join(root, "big", "blob%02d" % f), "wb").write(r.randbytes(12 << 20))
def small(root):
    for d in range(200):
        p = os.path.join(root, "d%03d" % d); os.makedirs(p)
        for f in range(100):
            open(os.path.join(p, "f%03d" % f), "wb").write(r.randbytes(r.randint(1, 200)))
def sparse(root):
    for f in range(20):
        with open(os.path.join(root, "s%02d" % f), "wb") as fh:
            fh.truncate(64 << 20)
            for k in range(4):
                fh.seek(k * (16 << 20)); fh.write(r.randbytes(100000))
tree("mix", mix); tree("small", small); tree("sparse", sparse)
PY

# smallest KIB COMMAND...: the smallest size in KiB (64 KiB steps) for which COMMAND,
# with SIZE in its arguments replaced by "<n>k", succeeds; starts from KIB (which fits).
smallest() {
  hi=$1; shift
  lo=0
  while [ $((hi - lo)) -gt 64 ]; do
    mid=$(( (lo + hi) / 2 / 64 * 64 ))
    [ "$mid" -le "$lo" ] && break
    cmd=$(echo "$*" | sed "s/SIZE/${mid}k/g")
    if sh -c "$cmd" >/dev/null 2>&1; then hi=$mid; else lo=$mid; fi
  done
  echo "$hi"
}

printf '| tree | parameters | mke2fs -d -i | mke2fs -d -N | make_ext4fs.exe |\n|---|---|---|---|---|\n' > "$WORK/min.md"
while read -r name start opts; do
  TREE=$WORK/$name
  SRC=$WORK/src.img EX=$WORK/ex OUT=$WORK/out.img
  # shellcheck disable=SC2086
  mke2fs -F -q -t ext4 $opts -d "$TREE" "$SRC" "${start}k"
  rm -rf "$EX"
  "$BIN/Vellicor.exe" "$SRC" "$EX" >/dev/null
  ratio=$(dumpe2fs -h "$SRC" 2>/dev/null | awk -F: '/^Inode count/{i=$2} /^Block count/{b=$2} /^Block size/{s=$2} END{printf "%d", b*s/i}')
  jmib=$(dumpe2fs -h "$SRC" 2>/dev/null | awk -F: '/^Total journal size/{gsub(/ /,"",$2); v=$2; if (v ~ /k$/) v=v/1024; else sub(/M$/,"",v); print v}')
  jopt=""
  [ -n "$jmib" ] && jopt="-J size=$jmib"
  peer=$(smallest "$start" "mke2fs -F -q -t ext4 $opts -O ^resize_inode -i $ratio $jopt -d $TREE $WORK/peer.img SIZE")
  # The source's inode ratio, or only as many inodes as the tree needs (as ours can).
  inodes=$(( $(find "$TREE" | wc -l) + 11 ))
  peerN=$(smallest "$start" "mke2fs -F -q -t ext4 $opts -O ^resize_inode -N $inodes $jopt -d $TREE $WORK/peer.img SIZE")
  ours=$(smallest "$start" "$BIN/make_ext4fs.exe -l SIZE $OUT $EX")
  mib() { echo "$(($1 / 1024)).$(($1 % 1024 * 10 / 1024)) MiB"; }
  echo "| $name | $opts, $ratio bytes per inode, journal ${jmib:-none} MiB | $(mib "$peer") | $(mib "$peerN") | $(mib "$ours") |" >> "$WORK/min.md"
done <<EOF
mix 262144 -b 4096
small 131072 -b 1024 -g 1024
small 131072 -b 4096 -O inline_data
sparse 131072 -b 4096
EOF
cat "$WORK/min.md"
