#!/usr/bin/env bash
# Makes the seed corpus of every fuzz target with our own tools (and mke2fs/mkbootimg for
# the feature sets and header versions our packers do not write).
#   fuzz/make_corpus.sh [BIN_DIR [CORPUS_DIR]]
# BIN_DIR: the program folder's Bin of a normal build (default build/Brelvane/Bin).
# CORPUS_DIR: one sub-folder per target (default build-fuzz/corpus).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="$(realpath "${1:-$here/build/Brelvane/Bin}")"
corpus="$(realpath -m "${2:-$here/build-fuzz/corpus}")"
for t in Vellicor.exe make_ext4fs.exe rimg2sdat bootimg.exe; do
  [ -x "$bin/$t" ] || { echo "make_corpus.sh: $bin/$t is missing; build the tools first" >&2; exit 1; }
done
export PATH="$PATH:/usr/sbin:/sbin"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$corpus"/{ext4,erofs_extract,sparse,transfer_list,new_data,bootimg,bootimg_description,super,super_description,vbmeta,cpio,cpio_meta,file_contexts,fs_config,metafile,payload}

# A small tree with what system images hold: nesting, links, a fifo, an empty file.
tree="$work/tree"
mkdir -p "$tree/bin" "$tree/etc/init" "$tree/lib64"
printf '#!/system/bin/sh\necho hi\n' > "$tree/bin/sh"
head -c 5000 /dev/urandom > "$tree/lib64/libc.so"
: > "$tree/etc/empty"
echo "service x /system/bin/x" > "$tree/etc/init/x.rc"
ln -s ../bin/sh "$tree/bin/ln"
ln -s "/system/$(printf 'L%.0s' $(seq 80))/far" "$tree/etc/longlink"
ln "$tree/bin/sh" "$tree/bin/hard"
mkfifo "$tree/etc/fifo"
cat > "$work/file_contexts" <<'EOF'
/system(/.*)?           u:object_r:system_file:s0
/system/bin/sh    --    u:object_r:shell_exec:s0
/system/lib64(/.*)?     u:object_r:system_lib_file:s0
/system/etc/fifo  -p    <<none>>
EOF
cat > "$work/fs_config" <<'EOF'
system/bin/sh 0 2000 0755 capabilities=0x1000
system/bin 0 2000 0751
system/etc/init/x.rc 1000 1000 0600
EOF

# ext4: our packer (raw and sparse, 1 KiB and 4 KiB blocks) and mke2fs feature sets; small
# images keep the fuzzers fast.
"$bin/make_ext4fs.exe" -l 128K -b 1024 -J -a system -S "$work/file_contexts" -C "$work/fs_config" \
  -T 1500000000 "$corpus/ext4/packer-1k.img" "$tree" > /dev/null
"$bin/make_ext4fs.exe" -l 1M -b 4096 -a system -S "$work/file_contexts" -T 1500000000 \
  "$work/packer-4k.img" "$tree" > /dev/null
"$bin/make_ext4fs.exe" -s -l 128K -b 1024 -J -a system -T 1500000000 "$corpus/sparse/packer.simg" "$tree" > /dev/null
n=0
for opts in "-t ext2" "-t ext4 -O ^has_journal,inline_data" "-t ext4 -O ^has_journal,^metadata_csum -I 128"; do
  n=$((n + 1))
  # shellcheck disable=SC2086
  mke2fs -q -F -b 1024 -N 32 $opts -d "$tree" "$corpus/ext4/mke2fs-$n.img" 128K > /dev/null
done
img2simg "$corpus/ext4/mke2fs-1.img" "$corpus/sparse/img2simg.simg"

# EROFS: each data layout and index form mkfs.erofs writes, labelled by file_contexts.
printf '/(.*)?  u:object_r:system_file:s0\n/bin/sh  u:object_r:shell_exec:s0\n' > "$work/erofs_contexts"
cp -a "$tree" "$work/etree"
seq 1 4000 > "$work/etree/etc/numbers"  # compressible, over several clusters
n=0
for opts in "" "--chunksize=8192" "-zlz4" "-zlz4hc -C16384 -Eztailpacking" "-zlz4 -Elegacy-compress"; do
  n=$((n + 1))
  # shellcheck disable=SC2086
  mkfs.erofs --quiet $opts -T 1500000000 --file-contexts="$work/erofs_contexts" \
    "$corpus/erofs_extract/mkfs-$n.img" "$work/etree" > /dev/null
done

# The metadata file the extractor writes.
"$bin/Vellicor.exe" "$corpus/ext4/packer-1k.img" "$work/out" > /dev/null
cp "$work/out/.brelvane-fsmeta" "$corpus/metafile/extracted.fsmeta"

# Transfer lists from our OTA writer.
"$bin/rimg2sdat" "$work/packer-4k.img" "$work/system.new.dat" "$corpus/transfer_list/packer.transfer.list" > /dev/null
printf '1\n5\nerase 2,0,5\nnew 2,0,3\n' > "$corpus/transfer_list/v1.transfer.list"
printf '3\n4\n0\n0\nerase 2,0,8\nnew 4,0,2,5,7\nzero 2,2,5\n' > "$corpus/transfer_list/v3.transfer.list"
# Brotli new data: no tool here writes it, so two tiny streams (empty, "hello") as they are encoded.
printf '\x06' > "$corpus/new_data/empty.br"
printf '\x0b\x02\x80hello\x03' > "$corpus/new_data/hello.br"

# Boot images: mkbootimg writes header versions 0 to 3, our tool unpacks and repacks them.
head -c 3000 /dev/urandom > "$work/kernel"
head -c 700 /dev/urandom > "$work/second"
head -c 300 /dev/urandom > "$work/dtb"
python3 - "$work/ramdisk.cpio" <<'EOF'
import sys
def rec(name, mode, data=b"", ino=1, nlink=1):
    n = name.encode() + b"\0"
    h = "070701" + "".join("%08X" % v for v in (ino, mode, 0, 0, nlink, 0, len(data), 0, 0, 0, 0, len(n), 0))
    out = h.encode() + n
    out += b"\0" * (-len(out) % 4) + data
    return out + b"\0" * (-len(out) % 4)
a = rec("init", 0o100750, b"#!init\n", 1) + rec("dev", 0o40755, ino=2, nlink=2)
a += rec("sbin", 0o120777, b"/system/bin", 3) + rec("dev/console", 0o20600, ino=4)
a += rec("TRAILER!!!", 0, ino=0)
open(sys.argv[1], "wb").write(a + b"\0" * (-len(a) % 512))
EOF
cp "$work/ramdisk.cpio" "$corpus/cpio/newc.cpio"
gzip -n -9 -c "$work/ramdisk.cpio" > "$work/ramdisk.gz"
lz4 -l -q -c "$work/ramdisk.cpio" > "$work/ramdisk.lz4" 2>/dev/null || cp "$work/ramdisk.gz" "$work/ramdisk.lz4"
mk() {  # version ramdisk output [extra args]
  local v="$1" rd="$2" out="$3"; shift 3
  mkbootimg --header_version "$v" --kernel "$work/kernel" --ramdisk "$rd" --cmdline "console=ttyS0 quiet" \
    --os_version 11.0.0 --os_patch_level 2021-06 "$@" -o "$out"
}
mk 0 "$work/ramdisk.gz" "$work/v0.img" --second "$work/second" --board test
mk 1 "$work/ramdisk.lz4" "$work/v1.img"
mk 2 "$work/ramdisk.gz" "$work/v2.img" --dtb "$work/dtb"
mk 3 "$work/ramdisk.gz" "$work/v3.img"

for v in 0 1 2 3; do
  cp "$work/v$v.img" "$corpus/bootimg/mkbootimg-v$v.img"
  mkdir -p "$work/u$v"
  "$bin/bootimg.exe" --unpack-bootimg "$work/v$v.img" "$work/u$v" > /dev/null
  cp "$work/u$v/bootimg.txt" "$corpus/bootimg_description/v$v.txt"
  cp "$work/u$v/ramdisk.meta" "$corpus/cpio_meta/v$v.meta"
  echo "# edited" >> "$work/u$v/ramdisk/init"
  "$bin/bootimg.exe" --repack-bootimg "$work/u$v" "$corpus/bootimg/repacked-v$v.img" > /dev/null
done

# A vendor_boot image (version 3) and its description.
mkbootimg --header_version 3 --vendor_boot "$work/vendor_boot.img" --vendor_ramdisk "$work/ramdisk.gz" \
  --dtb "$work/dtb" --vendor_cmdline "androidboot.hardware=test" --pagesize 4096
cp "$work/vendor_boot.img" "$corpus/bootimg/mkbootimg-vendor-v3.img"
mkdir -p "$work/uv"
"$bin/bootimg.exe" --unpack-bootimg "$work/vendor_boot.img" "$work/uv" > /dev/null
cp "$work/uv/bootimg.txt" "$corpus/bootimg_description/vendor-v3.txt"

cp "$here/data/file_contexts_AOSP" "$corpus/file_contexts/aosp"
cp "$work/file_contexts" "$corpus/file_contexts/small"
cp "$work/fs_config" "$corpus/fs_config/small"

# Super images from the tests' generator, cut to their metadata, and their descriptions.
for shape in ab10 vab retrofit; do
  mkdir -p "$work/super-$shape"
  python3 "$here/tests/tools/super/gen_super.py" "$work/super-$shape" "$shape"
  image="$work/super-$shape/super.img"
  [ -f "$image" ] || image="$work/super-$shape/super_0.img"
  head -c 405504 "$image" > "$corpus/super/$shape.img"
  "$bin/superimg.exe" --unpack-super "$work/super-$shape"/super*.img "$work/super-$shape/out" > /dev/null
  cp "$work/super-$shape/out/super.txt" "$corpus/super_description/$shape.txt"
done

# Both ext4 targets share the images.
mkdir -p "$corpus/ext4_walk" "$corpus/ext4_extract"
cp "$corpus"/ext4/* "$corpus/ext4_walk/"
cp "$corpus"/ext4/* "$corpus/ext4_extract/"
rm -rf "$corpus/ext4"
# vbmeta images and a footer, made by the tests' Python peer with a key made here.
openssl genrsa -out "$work/key.pem" 2048 2> /dev/null
peer="$here/tests/tools/avb/avb_peer.py"
head -c 3000 /dev/urandom > "$work/part.img"
python3 "$peer" vbmeta "$corpus/vbmeta/signed.img" --key "$work/key.pem" --hash boot="$work/part.img" \
  --chain system:1:"$work/key.pem" --hashtree vendor --prop a=b
python3 "$peer" vbmeta "$corpus/vbmeta/unsigned.img" --hash boot="$work/part.img" --flags 3
cp "$work/part.img" "$corpus/vbmeta/footer.img"
python3 "$peer" footer "$corpus/vbmeta/footer.img" --partition boot --partition-size 16384

echo "corpus in $corpus:"
for d in "$corpus"/*/; do echo "  $(basename "$d"): $(ls "$d" | wc -l) files"; done

# Payloads from the test generator: every operation kind, full and incremental.
for scenario in full incremental; do
  /usr/bin/python3 "$here/tests/tools/payload2img/make_payload.py" "$here" "$scenario" "$work/payload-$scenario"
  cp "$work/payload-$scenario/payload.bin" "$corpus/payload/$scenario.bin"
done
