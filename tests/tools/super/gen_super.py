#!/usr/bin/env python3
"""Writes super images from the public logical partition metadata format, for the tests.

gen_super.py OUTDIR SHAPE [FAULT]

SHAPE: ab10 (version 10.0, two slots, a partition split over two extents), vab (10.2 with
the virtual A/B flag, three slots, a zero extent), retrofit (two block devices, one image
each). Writes OUTDIR/super.img (retrofit: super_0.img, super_1.img) and OUTDIR/expected/
NAME.img, the bytes each partition with extents holds. FAULT damages the image: bad_magic,
bad_geometry_sum, bad_header_sum, bad_tables_sum, past_device, overlap, counts_past,
name_no_nul, primary_damaged (the backup copies stay sound).
"""
import hashlib
import os
import random
import struct
import sys

SECTOR = 512
RESERVED = 4096
GEOMETRY_SIZE = 4096
MiB = 1 << 20


def name_field(name, terminated=True):
    raw = name.encode()
    if terminated:
        return raw.ljust(36, b"\0")
    return (raw * 36)[:36]


def geometry(max_size, slots, block_size, magic=0x616C4467):
    body = struct.pack("<II32sIII", magic, 52, b"\0" * 32, max_size, slots, block_size)
    digest = hashlib.sha256(body).digest()
    return struct.pack("<II32sIII", magic, 52, digest, max_size, slots, block_size).ljust(GEOMETRY_SIZE, b"\0")


def metadata(slot, max_size, fault=None):
    """One slot: dict with minor, flags, devices, groups, partitions (name, attrs, group, extents)."""
    parts, extents = b"", b""
    index = 0
    for p in slot["partitions"]:
        exts = p["extents"]
        first = index if exts else 0
        parts += name_field(p["name"], not (fault == "name_no_nul" and p is slot["partitions"][0]))
        parts += struct.pack("<IIII", p["attrs"], first, len(exts), p["group"])
        for (kind, start, count, dev) in exts:
            extents += struct.pack("<QIQI", count, 1 if kind == "zero" else 0, start, dev)
            index += 1
    groups = b"".join(name_field(g[0]) + struct.pack("<IQ", g[1], g[2]) for g in slot["groups"])
    devices = b"".join(
        struct.pack("<QIIQ", d["first"], d["align"], 0, d["size"]) + name_field(d["name"]) + struct.pack("<I", d["flags"])
        for d in slot["devices"])
    tables = parts + extents + groups + devices
    minor = slot["minor"]
    header_size = 256 if minor >= 2 else 128
    counts = [len(slot["partitions"]), index, len(slot["groups"]), len(slot["devices"])]
    if fault == "counts_past":
        counts[1] = 100000
    offsets = [0, len(parts), len(parts) + len(extents), len(parts) + len(extents) + len(groups)]
    sizes = [52, 24, 48, 64]
    desc = b"".join(struct.pack("<III", o, c, s) for o, c, s in zip(offsets, counts, sizes))
    tables_sum = hashlib.sha256(tables).digest()
    if fault == "bad_tables_sum":
        tables_sum = bytes(32)

    def header(checksum):
        h = struct.pack("<IHHI32sI32s", 0x414C5030, 10, minor, header_size, checksum, len(tables), tables_sum) + desc
        if minor >= 2:
            h += struct.pack("<I", slot["flags"]) + bytes(124)
        return h

    hsum = hashlib.sha256(header(bytes(32))).digest()
    if fault == "bad_header_sum":
        hsum = bytes(32)
    out = header(hsum) + tables
    assert len(out) <= max_size
    return out.ljust(max_size, b"\0")


def data(name, size):
    rnd = random.Random(name)
    blocks = []
    for i in range(size // 4096):
        # every fifth block zero: holes for the tools to keep
        blocks.append(bytes(4096) if i % 5 == 3 else rnd.randbytes(4096))
    return b"".join(blocks)


def shape(name):
    if name == "ab10":
        dev = [{"name": "super", "first": 2048, "align": MiB, "size": 8 * MiB, "flags": 0}]
        groups = [("default", 0, 0), ("main_a", 0, 6 * MiB), ("main_b", 0, 6 * MiB)]
        parts = [
            {"name": "system_a", "attrs": 1, "group": 1,
             "extents": [("linear", 2048, 2048, 0), ("linear", 8192, 1024, 0)]},
            {"name": "vendor_a", "attrs": 1, "group": 1, "extents": [("linear", 6144, 512, 0)]},
            {"name": "system_b", "attrs": 1, "group": 2, "extents": []},
            {"name": "vendor_b", "attrs": 1, "group": 2, "extents": []},
        ]
        slot = {"minor": 0, "flags": 0, "devices": dev, "groups": groups, "partitions": parts}
        return {"max": 65536, "slots": [slot, slot], "block": 4096}
    if name == "vab":
        dev = [{"name": "super", "first": 2048, "align": MiB, "size": 12 * MiB, "flags": 0}]
        groups = [("default", 0, 0), ("main_a", 0, 10 * MiB), ("main_b", 0, 10 * MiB)]
        parts = [
            {"name": "system_a", "attrs": 1, "group": 1, "extents": [("linear", 2048, 3072, 0)]},
            {"name": "vendor_a", "attrs": 1, "group": 1, "extents": [("linear", 6144, 1024, 0)]},
            {"name": "odm_a", "attrs": 1, "group": 1,
             "extents": [("linear", 8192, 256, 0), ("zero", 0, 64, 0), ("linear", 10240, 128, 0)]},
            {"name": "system_b", "attrs": 1, "group": 2, "extents": []},
            {"name": "vendor_b", "attrs": 1, "group": 2, "extents": []},
            {"name": "odm_b", "attrs": 1, "group": 2, "extents": []},
        ]
        slot = {"minor": 2, "flags": 1, "devices": dev, "groups": groups, "partitions": parts}
        return {"max": 65536, "slots": [slot, slot, slot], "block": 4096}
    if name == "retrofit":
        devs = [{"name": "system", "first": 2048, "align": MiB, "size": 6 * MiB, "flags": 1},
                {"name": "vendor", "first": 0, "align": MiB, "size": 3 * MiB, "flags": 1}]
        groups = [("default", 0, 0), ("main", 1, 0)]
        parts = [
            {"name": "system", "attrs": 3, "group": 1, "extents": [("linear", 2048, 4096, 0)]},
            {"name": "vendor", "attrs": 3, "group": 1, "extents": [("linear", 0, 2048, 1)]},
            {"name": "product", "attrs": 3, "group": 1,
             "extents": [("linear", 10240, 1024, 0), ("linear", 2048, 512, 1)]},
        ]
        slot = {"minor": 0, "flags": 0, "devices": devs, "groups": groups, "partitions": parts}
        return {"max": 8192, "slots": [slot, slot], "block": 4096}
    raise SystemExit("unknown shape " + name)


def damage(s, fault):
    slot = dict(s["slots"][0])
    parts = [dict(p) for p in slot["partitions"]]
    if fault == "past_device":
        parts[0]["extents"] = [("linear", 15000, 2048, 0)]
    if fault == "overlap":
        parts[1]["extents"] = [("linear", 3000, 512, 0)]
    slot["partitions"] = parts
    s["slots"] = [slot] * len(s["slots"])


def main():
    outdir, name = sys.argv[1], sys.argv[2]
    fault = sys.argv[3] if len(sys.argv) > 3 else None
    s = shape(name)
    expected = {}
    for p in s["slots"][0]["partitions"]:
        size = sum(e[2] for e in p["extents"]) * SECTOR
        if size:
            expected[p["name"]] = data(p["name"], size)
    if fault in ("past_device", "overlap"):
        damage(s, fault)
    devices = s["slots"][0]["devices"]
    images = [bytearray(d["size"]) for d in devices]
    geo = geometry(s["max"], len(s["slots"]), s["block"], 0x12345678 if fault == "bad_magic" else 0x616C4467)
    if fault == "bad_geometry_sum":
        geo = bytearray(geo)
        geo[44] ^= 1  # the slot count, unsummed
        geo = bytes(geo)
    base = RESERVED + 2 * GEOMETRY_SIZE
    nslots = len(s["slots"])
    images[0][RESERVED:RESERVED + GEOMETRY_SIZE] = geo
    images[0][RESERVED + GEOMETRY_SIZE:base] = geo
    for i, slot in enumerate(s["slots"]):
        md = metadata(slot, s["max"], fault)
        images[0][base + i * s["max"]:base + (i + 1) * s["max"]] = md
        images[0][base + (nslots + i) * s["max"]:base + (nslots + i + 1) * s["max"]] = md
    if fault == "primary_damaged":
        images[0][RESERVED + 60] ^= 0xFF  # in the geometry's padding? no: inside the struct below
        images[0][RESERVED + 40] ^= 0x01
        images[0][base + 100] ^= 0x01  # slot 0's primary header
    if fault not in ("past_device", "overlap"):
        for p in s["slots"][0]["partitions"]:
            at = 0
            for (kind, start, count, dev) in p["extents"]:
                n = count * SECTOR
                if kind == "linear":
                    images[dev][start * SECTOR:start * SECTOR + n] = expected[p["name"]][at:at + n]
                else:
                    expected[p["name"]] = expected[p["name"]][:at] + bytes(n) + expected[p["name"]][at + n:]
                at += n
    os.makedirs(os.path.join(outdir, "expected"), exist_ok=True)
    names = ["super.img"] if len(images) == 1 else ["super_%d.img" % i for i in range(len(images))]
    for n, img in zip(names, images):
        with open(os.path.join(outdir, n), "wb") as f:
            f.write(img)
    for n, b in expected.items():
        with open(os.path.join(outdir, "expected", n + ".img"), "wb") as f:
            f.write(b)


if __name__ == "__main__":
    main()
