#!/usr/bin/python3
"""A/B OTA payloads written from the public format, for the payload2img tests.

usage: make_payload.py SOURCE_DIR SCENARIO OUTDIR [--zip] [--zip64] [--unsigned] [--mutate WHAT]

Writes OUTDIR/payload.bin (or OUTDIR/ota.zip), the images it was made from as
OUTDIR/new/NAME.img, the old build's images as OUTDIR/old/NAME.img (incremental), and the
public key as OUTDIR/key.pem. The manifest module comes from the repository's .proto
through protoc; compression through Python's bz2 and lzma, the zstd and brotli modules or
tools, bsdiff patches through Debian's bsdiff; signatures through python3-cryptography.
"""
import bz2
import hashlib
import io
import lzma
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile

import brotli
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

BS = 4096
KINDS = {"REPLACE": 0, "REPLACE_BZ": 1, "SOURCE_COPY": 4, "SOURCE_BSDIFF": 5, "ZERO": 6, "DISCARD": 7,
         "REPLACE_XZ": 8, "PUFFDIFF": 9, "BROTLI_BSDIFF": 10, "REPLACE_ZSTD": 14}


def load_pb(source_dir, tmp):
    subprocess.run(["protoc", "--proto_path=" + source_dir, "--python_out=" + tmp,
                    os.path.join(source_dir, "formats/payload/update_metadata.proto")], check=True)
    sys.path.insert(0, os.path.join(tmp, "formats/payload"))
    import update_metadata_pb2
    return update_metadata_pb2


def rand(seed, n):
    return random.Random(seed).randbytes(n)


def text(seed, n):
    r = random.Random(seed)
    words = [b"system", b"vendor", b"lib", b"framework", b"android", b"/etc/", b"0x7f", b"\x00\x00"]
    out = bytearray()
    while len(out) < n:
        out += r.choice(words)
    return bytes(out[:n])


def blocks(img, extents):
    return b"".join(img[s * BS:(s + n) * BS] for s, n in extents)


def zstd(data):
    return subprocess.run(["zstd", "-q", "-c", "-3"], input=data, capture_output=True, check=True).stdout


def offtout(v):
    return struct.pack("<Q", (-v | 1 << 63) if v < 0 else v)


def bsdiff(old, new, tmp, bsdf2_types=None):
    a, b, p = (os.path.join(tmp, n) for n in ("bs.old", "bs.new", "bs.patch"))
    open(a, "wb").write(old)
    open(b, "wb").write(new)
    subprocess.run(["bsdiff", a, b, p], check=True)
    patch = open(p, "rb").read()
    if bsdf2_types is None:
        return patch
    assert patch[:8] == b"BSDIFF40"
    x, y = struct.unpack("<QQ", patch[8:24])
    streams = [bz2.decompress(patch[32:32 + x]), bz2.decompress(patch[32 + x:32 + x + y]),
               bz2.decompress(patch[32 + x + y:])]
    pack = {0: lambda d: d, 1: bz2.compress, 2: brotli.compress}
    c = [pack[t](s) for t, s in zip(bsdf2_types, streams)]
    return b"BSDF2" + bytes(bsdf2_types) + offtout(len(c[0])) + offtout(len(c[1])) + offtout(len(new)) + b"".join(c)


class Op:
    def __init__(self, kind, dst, src=None, bsdf2=None):
        self.kind, self.dst, self.src, self.bsdf2 = kind, dst, src or [], bsdf2


def full_scenario():
    system = bytearray(rand("system", 96 * BS))
    system[10 * BS:20 * BS] = bytes(10 * BS)
    system[50 * BS:60 * BS] = bytes(10 * BS)
    system[20 * BS:50 * BS] = text("system-text", 30 * BS)
    sys_ops = [Op("REPLACE_XZ", [(60, 16), (0, 4)]), Op("ZERO", [(10, 10)]), Op("REPLACE", [(4, 6)]),
               Op("REPLACE_BZ", [(40, 5), (20, 10)]), Op("DISCARD", [(50, 10)]),
               Op("REPLACE_ZSTD", [(30, 10), (45, 5)]), Op("REPLACE_XZ", [(76, 20)])]
    vendor = bytearray(text("vendor", 40 * BS))
    vendor[30 * BS:] = bytes(10 * BS)  # no operation names these blocks
    vendor_ops = [Op("REPLACE_ZSTD", [(0, 30)])]
    boot = rand("boot", 8 * BS)
    return [("system", bytes(system), None, sys_ops), ("vendor", bytes(vendor), None, vendor_ops),
            ("boot", boot, None, [Op("REPLACE", [(0, 8)])])]


def incremental_scenario():
    old = bytearray(rand("old-system", 96 * BS))
    old[80 * BS:] = text("old-text", 16 * BS)
    new = bytearray(96 * BS)
    new[0:20 * BS] = old[0:20 * BS]                       # SOURCE_COPY in place
    new[20 * BS:30 * BS] = old[30 * BS:40 * BS]           # SOURCE_COPY moved
    changed = bytearray(old[40 * BS:56 * BS])             # SOURCE_BSDIFF: a few edits
    for i in range(0, len(changed), 5000):
        changed[i] ^= 0x5a
    new[30 * BS:46 * BS] = changed
    moved = bytearray(blocks(old, [(56, 10), (20, 6)]))   # BROTLI_BSDIFF over two source extents
    moved[100:200] = b"x" * 100
    new[46 * BS:62 * BS] = moved
    tail = bytearray(old[80 * BS:96 * BS])                # BSDF2 with stored and bzip2 streams
    tail[7:40] = b"new build text, new build text ok"
    new[62 * BS:78 * BS] = tail
    new[78 * BS:90 * BS] = text("fresh", 12 * BS)         # REPLACE_XZ
    ops = [Op("SOURCE_COPY", [(0, 20)], [(0, 20)]), Op("SOURCE_BSDIFF", [(30, 16)], [(40, 16)]),
           Op("SOURCE_COPY", [(20, 10)], [(30, 10)]),
           Op("BROTLI_BSDIFF", [(54, 8), (46, 8)], [(56, 10), (20, 6)], bsdf2=(2, 2, 2)),
           Op("BROTLI_BSDIFF", [(62, 16)], [(80, 16)], bsdf2=(0, 1, 2)),
           Op("REPLACE_XZ", [(78, 12)]), Op("ZERO", [(90, 6)])]
    # In op 3 the destination extents are out of order: the patch output fills them in turn.
    new[54 * BS:62 * BS], new[46 * BS:54 * BS] = moved[0:8 * BS], moved[8 * BS:16 * BS]
    boot = rand("boot2", 8 * BS)
    return [("system", bytes(new), bytes(old), ops), ("boot", boot, None, [Op("REPLACE", [(0, 8)])])]


def main():
    args = sys.argv[1:]
    source_dir, scenario, out = args[0], args[1], args[2]
    flags = args[3:]
    mutate = flags[flags.index("--mutate") + 1] if "--mutate" in flags else ""
    os.makedirs(os.path.join(out, "new"), exist_ok=True)
    tmp = tempfile.mkdtemp(dir=out)
    pb = load_pb(source_dir, tmp)
    parts = full_scenario() if scenario == "full" else incremental_scenario()

    m = pb.DeltaArchiveManifest()
    m.block_size = BS
    m.minor_version = 0 if scenario == "full" else 8
    blobs = bytearray()
    for name, new, old, ops in parts:
        open(os.path.join(out, "new", name + ".img"), "wb").write(new)
        p = m.partitions.add()
        p.partition_name = name
        p.new_partition_info.size = len(new)
        p.new_partition_info.hash = hashlib.sha256(new).digest()
        if old is not None:
            os.makedirs(os.path.join(out, "old"), exist_ok=True)
            open(os.path.join(out, "old", name + ".img"), "wb").write(old)
            p.old_partition_info.size = len(old)
            p.old_partition_info.hash = hashlib.sha256(old).digest()
        for op in ops:
            o = p.operations.add()
            o.type = KINDS[op.kind]
            for s, n in op.dst:
                e = o.dst_extents.add()
                e.start_block, e.num_blocks = s, n
            for s, n in op.src:
                e = o.src_extents.add()
                e.start_block, e.num_blocks = s, n
            want = blocks(new, op.dst)
            data = b""
            if op.kind in ("ZERO", "DISCARD"):
                assert want == bytes(len(want)), (name, op.kind)
            elif op.kind == "SOURCE_COPY":
                assert blocks(old, op.src) == want
            elif op.kind in ("SOURCE_BSDIFF", "BROTLI_BSDIFF"):
                data = bsdiff(blocks(old, op.src), want, tmp, op.bsdf2)
            elif op.kind == "REPLACE":
                data = want
            elif op.kind == "REPLACE_BZ":
                data = bz2.compress(want)
            elif op.kind == "REPLACE_XZ":
                data = lzma.compress(want, check=lzma.CHECK_CRC32)
            elif op.kind == "REPLACE_ZSTD":
                data = zstd(want)
            if op.src:
                o.src_length = len(op.src) and sum(n for _, n in op.src) * BS
                o.src_sha256_hash = hashlib.sha256(blocks(old, op.src)).digest()
            o.dst_length = len(want)
            if data:
                o.data_offset = len(blobs)
                o.data_length = len(data)
                o.data_sha256_hash = hashlib.sha256(data).digest()
                blobs += data

    d = m.dynamic_partition_metadata
    g = d.groups.add()
    g.name = "qti_dynamic_partitions"
    g.size = 4 << 30
    g.partition_names.extend([n for n, *_ in parts if n != "boot"])
    d.snapshot_enabled = True
    d.vabc_enabled = True
    d.vabc_compression_param = "lz4"
    d.cow_version = 2

    apply_mutation(m, blobs, mutate)

    key = None
    if "--unsigned" not in flags:
        pem = os.path.join(tmp, "key.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", pem],
                       check=True, capture_output=True)
        key = serialization.load_pem_private_key(open(pem, "rb").read(), None)
        open(os.path.join(out, "key.pem"), "wb").write(key.public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo))

    def signatures(data):
        s = pb.Signatures()
        sig = s.signatures.add()
        sig.data = key.sign(data, padding.PKCS1v15(), hashes.SHA256()) if data is not None else bytes(256)
        sig.unpadded_signature_size = len(sig.data)
        return s.SerializeToString()

    if key:
        m.signatures_offset = len(blobs)
        m.signatures_size = len(signatures(None))
    manifest = m.SerializeToString()
    meta_sig_size = len(signatures(None)) if key else 0
    header = b"CrAU" + struct.pack(">QQI", 2, len(manifest), meta_sig_size)
    metadata = header + manifest
    meta_sig = signatures(metadata) if key else b""
    payload = metadata + meta_sig + bytes(blobs)
    if key:
        signed = payload
        if mutate == "signature":
            signed = payload[:-1] + bytes([payload[-1] ^ 1])
        payload += signatures(signed)

    if "--zip" in flags or "--zip64" in flags:
        with zipfile.ZipFile(os.path.join(out, "ota.zip"), "w") as z:
            z.writestr("META-INF/com/android/metadata", "ota-type=AB\n", zipfile.ZIP_DEFLATED)
            z.writestr("payload_properties.txt", "FILE_SIZE=%d\n" % len(payload), zipfile.ZIP_DEFLATED)
            info = zipfile.ZipInfo("payload.bin")
            info.compress_type = zipfile.ZIP_STORED
            with z.open(info, "w", force_zip64="--zip64" in flags) as f:
                f.write(payload)
            z.writestr("care_map.pb", b"\x01\x02", zipfile.ZIP_STORED)
    else:
        open(os.path.join(out, "payload.bin"), "wb").write(payload)
    shutil.rmtree(tmp)


def apply_mutation(m, blobs, what):
    """Damage one thing, keeping everything else consistent, for the hostile table."""
    ops = m.partitions[0].operations
    xz = next(o for o in ops if o.type in (KINDS["REPLACE_XZ"], KINDS["SOURCE_BSDIFF"]))
    if what == "unknown-kind":
        ops[1].type = 42
    elif what == "puffdiff":
        ops[len(ops) - 1].type = KINDS["PUFFDIFF"]
        e = ops[len(ops) - 1].src_extents.add()
        e.start_block, e.num_blocks = 0, 1
    elif what == "data-hash":
        xz.data_sha256_hash = bytes(32)
    elif what == "new-hash":
        m.partitions[0].new_partition_info.hash = hashlib.sha256(b"other").digest()
    elif what == "blob-past-end":
        xz.data_offset = len(blobs) + 4096
    elif what == "extent-past-size":
        xz.dst_extents[0].start_block = 95
    elif what == "huge-count":
        xz.dst_extents[0].num_blocks = 1 << 63
    elif what == "damaged-data":
        start = xz.data_offset + xz.data_length // 2
        blobs[start] ^= 0xff
        xz.data_sha256_hash = hashlib.sha256(bytes(blobs[xz.data_offset:xz.data_offset + xz.data_length])).digest()
    elif what == "short-data":
        xz.dst_extents[0].num_blocks += 1  # decodes to fewer bytes than its extents hold
    elif what == "duplicate-name":
        m.partitions[1].partition_name = m.partitions[0].partition_name
    elif what == "bad-name":
        m.partitions[0].partition_name = "../escape"
    elif what:
        assert what == "signature", what


if __name__ == "__main__":
    main()
