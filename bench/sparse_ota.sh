#!/usr/bin/env bash
# Times simg2img, sdat2img.exe, rimg2sdat and fciv on about 1 GiB against their peers and a
# plain copy of the same bytes; prints hyperfine tables and peak memory (/usr/bin/time -v).
# Usage: bench/sparse_ota.sh BIN_DIR [WORK_DIR]
set -euo pipefail
BIN=$(realpath "${1:?usage: sparse_ota.sh BIN_DIR [WORK_DIR]}")
WORK=${2:-$(mktemp -d)}
mkdir -p "$WORK" && cd "$WORK"
RUNS=${RUNS:-5}

# 1 GiB image: 900 MiB of data, zero runs between, like a filled system partition.
if [ ! -f raw.img ]; then
  truncate -s 1G raw.img
  for i in $(seq 0 8); do
    head -c 100M /dev/urandom | dd of=raw.img bs=1M seek=$((i * 110)) conv=notrunc status=none
  done
  img2simg raw.img sparse.img
  "$BIN/rimg2sdat" raw.img system.new.dat system.transfer.list > /dev/null
  cp raw.img copy-src.img
fi

hf() { hyperfine --warmup 1 --runs "$RUNS" --style basic "$@"; }

echo "== simg2img (sparse $(du -h --apparent-size sparse.img | cut -f1) -> raw 1 GiB)"
hf --prepare 'rm -f out.img' \
  -n ours "$BIN/simg2img sparse.img out.img" \
  -n debian "simg2img sparse.img out.img" \
  -n 'cp of raw' "cp raw.img out.img"

echo "== sdat2img.exe (new.dat $(du -h system.new.dat | cut -f1) -> image)"
hf --prepare 'rm -f out.img' \
  -n ours "$BIN/sdat2img.exe system.transfer.list system.new.dat out.img" \
  -n 'cp of new.dat' "cp system.new.dat out.img"

echo "== rimg2sdat (raw 1 GiB -> new.dat + list)"
hf --prepare 'rm -f o.dat o.list out.img' \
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
echo "cp:              $(peak cp raw.img out.img)"
rm -f out.img o.dat o.list
