#!/usr/bin/env bash
# Times simg2img, sdat2img.exe, rimg2sdat and fciv on about 1 GiB against their peers and a
# plain copy of the same bytes; prints hyperfine tables and peak memory (/usr/bin/time -v).
# Usage: bench/sparse_ota.sh BIN_DIR [WORK_DIR]
#   BEFORE=DIR  also times the tools of an older Bin folder in the same runs
#   RUNS=N      timed runs per command (default 5)
# Every run starts after `sync`, so one run's writeback does not land in the next one's time.
set -euo pipefail
BIN=$(realpath "${1:?usage: sparse_ota.sh BIN_DIR [WORK_DIR]}")
WORK=${2:-$(mktemp -d)}
mkdir -p "$WORK" && cd "$WORK"
RUNS=${RUNS:-5}
OLD=${BEFORE:+$(realpath "$BEFORE")}

# 1 GiB image: 900 MiB of data, zero runs between, like a filled system partition.
if [ ! -f raw.img ]; then
  truncate -s 1G raw.img
  for i in $(seq 0 8); do
    head -c 100M /dev/urandom | dd of=raw.img bs=1M seek=$((i * 110)) conv=notrunc status=none
  done
  img2simg raw.img sparse.img
  "$BIN/rimg2sdat" raw.img system.new.dat system.transfer.list > /dev/null
fi
# The same image as one raw chunk, zero runs included: what a sparse writer that does not
# look for zero blocks makes. Our simg2img copies those zeros instead of finding holes.
if [ ! -f onechunk.simg ]; then
  python3 - <<'PY'
import os, struct
bs = 4096
n = os.path.getsize("raw.img") // bs
with open("onechunk.simg", "wb") as f, open("raw.img", "rb") as r:
    f.write(struct.pack("<IHHHHIIII", 0xED26FF3A, 1, 0, 28, 12, bs, n, 1, 0))
    f.write(struct.pack("<HHII", 0xCAC1, 0, n, 12 + n * bs))
    while chunk := r.read(8 << 20):
        f.write(chunk)
PY
fi

hf() { hyperfine --warmup 1 --runs "$RUNS" --style basic "$@"; }
old() { [ -n "$OLD" ] && printf '%s\n' -n "$1 (before)" "$OLD/$2"; return 0; }

echo "== simg2img (sparse $(du -h --apparent-size sparse.img | cut -f1) -> raw 1 GiB)"
mapfile -t extra < <(old ours "simg2img sparse.img out.img")
hf --prepare 'rm -f out.img; sync' \
  -n ours "$BIN/simg2img sparse.img out.img" "${extra[@]}" \
  -n debian "simg2img sparse.img out.img" \
  -n 'cp of raw' "cp raw.img out.img"

echo "== simg2img, one raw chunk with the zero runs inside"
mapfile -t extra < <(old ours "simg2img onechunk.simg out.img")
hf --prepare 'rm -f out.img; sync' \
  -n ours "$BIN/simg2img onechunk.simg out.img" "${extra[@]}" \
  -n debian "simg2img onechunk.simg out.img" \
  -n 'cp of raw' "cp raw.img out.img"

echo "== sdat2img.exe (new.dat $(du -h system.new.dat | cut -f1) -> image)"
mapfile -t extra < <(old ours "sdat2img.exe system.transfer.list system.new.dat out.img")
hf --prepare 'rm -f out.img; sync' \
  -n ours "$BIN/sdat2img.exe system.transfer.list system.new.dat out.img" "${extra[@]}" \
  -n 'cp of new.dat' "cp system.new.dat out.img"

echo "== rimg2sdat (raw 1 GiB -> new.dat + list)"
hf --prepare 'rm -f o.dat o.list out.img; sync' \
  -n ours "$BIN/rimg2sdat raw.img o.dat o.list" \
  -n 'cp of image' "cp raw.img out.img"

echo "== fciv -sha1 (new.dat)"
hf -n ours "$BIN/fciv -sha1 system.new.dat" \
  -n sha1sum "sha1sum system.new.dat" \
  -n 'openssl sha1' "openssl sha1 system.new.dat"

echo "== peak memory (max resident set, kB)"
peak() { /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F: '/Maximum resident/ {gsub(/ /,"",$2); print $2}'; }
rm -f out.img; echo "simg2img ours:   $(peak "$BIN/simg2img" sparse.img out.img)"
rm -f out.img; echo "simg2img debian: $(peak simg2img sparse.img out.img)"
rm -f out.img; echo "sdat2img.exe:    $(peak "$BIN/sdat2img.exe" system.transfer.list system.new.dat out.img)"
rm -f o.dat o.list; echo "rimg2sdat:       $(peak "$BIN/rimg2sdat" raw.img o.dat o.list)"
echo "fciv:            $(peak "$BIN/fciv" -sha1 system.new.dat)"
rm -f out.img; echo "cp:              $(peak cp raw.img out.img)"
rm -f out.img o.dat o.list
