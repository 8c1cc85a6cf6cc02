#!/usr/bin/python3
"""A full payload of one partition cut into REPLACE_XZ operations, for bench/payload2img.sh.

usage: payload2img_make.py SOURCE_DIR SAMPLE OUTDIR [SIZE_MIB [CHUNK_MIB [XZ_PRESET]]]
The partition (OUTDIR/system.img, SIZE_MIB, default 1024) is SAMPLE's bytes over and over;
each CHUNK_MIB (default 2) piece is one operation. Pieces with the same bytes share one
compression, so a loaded machine makes the payload in minutes; decoding still does every
operation. Writes OUTDIR/payload.bin and OUTDIR/blobs.xz, the operations' xz streams back to
back, for the single-thread floor `xz -dc`.
"""
import hashlib
import lzma
import os
import struct
import sys
from multiprocessing import Pool

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../tests/tools/payload2img"))
import make_payload  # noqa: E402  (the tests' manifest loader)

BS = 4096


def compress(job):
    data, preset = job
    return lzma.compress(data, preset=preset, check=lzma.CHECK_CRC32)


def main():
    source_dir, sample, out = sys.argv[1:4]
    size = (int(sys.argv[4]) if len(sys.argv) > 4 else 1024) << 20
    chunk = (int(sys.argv[5]) if len(sys.argv) > 5 else 2) << 20
    preset = int(sys.argv[6]) if len(sys.argv) > 6 else 6
    os.makedirs(out, exist_ok=True)
    pb = make_payload.load_pb(source_dir, out)
    data = open(sample, "rb").read()
    data = data[:len(data) // chunk * chunk]
    assert data, "the sample must hold at least one chunk"
    pieces = [data[i:i + chunk] for i in range(0, len(data), chunk)]
    with Pool() as pool:
        blobs = pool.map(compress, [(p, preset) for p in pieces])

    m = pb.DeltaArchiveManifest()
    m.block_size = BS
    p = m.partitions.add()
    p.partition_name = "system"
    p.new_partition_info.size = size
    h = hashlib.sha256()
    offset = 0
    with open(os.path.join(out, "system.img"), "wb") as img, open(os.path.join(out, "blobs.xz"), "wb") as bf:
        for n, start in enumerate(range(0, size, chunk)):
            k = n % len(pieces)
            img.write(pieces[k])
            h.update(pieces[k])
            op = p.operations.add()
            op.type = 8  # REPLACE_XZ
            e = op.dst_extents.add()
            e.start_block, e.num_blocks = start // BS, chunk // BS
            op.data_offset, op.data_length = offset, len(blobs[k])
            op.data_sha256_hash = hashlib.sha256(blobs[k]).digest()
            bf.write(blobs[k])
            offset += len(blobs[k])
    p.new_partition_info.hash = h.digest()
    manifest = m.SerializeToString()
    with open(os.path.join(out, "payload.bin"), "wb") as f, open(os.path.join(out, "blobs.xz"), "rb") as bf:
        f.write(b"CrAU" + struct.pack(">QQI", 2, len(manifest), 0) + manifest)
        while b := bf.read(8 << 20):
            f.write(b)


if __name__ == "__main__":
    main()
