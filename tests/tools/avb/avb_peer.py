#!/usr/bin/env python3
"""An independent AVB writer and reader for the tests, from the format's public description,
on python3-cryptography. It makes the fixtures (vbmeta images, hash footers) and judges what
the tools wrote: every size and offset, the hash and RSA signature, the embedded public key's
Montgomery values, and a footer's digest over its image.

  avb_peer.py vbmeta OUT [--key PEM] [--sha512] [--flags N] [--rollback N]
                         [--hash NAME=FILE]... [--chain NAME:LOCATION:PEM]... [--prop K=V]...
                         [--hashtree NAME] [--pad N]
  avb_peer.py footer IMAGE --partition NAME --partition-size N [--key PEM] [--salt HEX]
                         [--prop K=V]... [--rollback N]
  avb_peer.py check FILE [--key PEM | --unsigned | --stale] [--image NAME=FILE]...

check prints "name = value" lines (algorithm, flags, rollback, descriptor digests) and exits 1
with a reason when anything does not hold.
"""
import hashlib
import os
import struct
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

HEADER = struct.Struct(">4sIIQQIQQQQQQQQQQQII48s80s")
FOOTER = struct.Struct(">4sIIQQQ28s")
DESC = struct.Struct(">QQ")
HASH_DESC = struct.Struct(">QQQ32sIIII60s")  # tag, following, image size, algorithm, lengths, flags
HASHTREE_DESC = struct.Struct(">QQIQQQIIIQQ32sIIII60s")
CHAIN_DESC = struct.Struct(">QQIIII60s")
PROP_DESC = struct.Struct(">QQQQ")
ALGS = {0: ("NONE", None, 0, 0), 1: ("SHA256_RSA2048", "sha256", 32, 2048), 2: ("SHA256_RSA4096", "sha256", 32, 4096),
        3: ("SHA256_RSA8192", "sha256", 32, 8192), 4: ("SHA512_RSA2048", "sha512", 64, 2048),
        5: ("SHA512_RSA4096", "sha512", 64, 4096), 6: ("SHA512_RSA8192", "sha512", 64, 8192)}
BLOCK = 4096


class Bad(Exception):
    pass


def pad_to(b, n):
    return b + b"\0" * ((-len(b)) % n)


def load_key(path):
    with open(path, "rb") as f:
        return serialization.load_pem_private_key(f.read(), password=None)


def avb_public_key(n, bits):
    n0inv = (1 << 32) - pow(n, -1, 1 << 32)
    rr = pow(2, 2 * bits, n)
    return struct.pack(">II", bits, n0inv) + n.to_bytes(bits // 8, "big") + rr.to_bytes(bits // 8, "big")


def hash_desc(name, data, salt, algo="sha256"):
    digest = hashlib.new(algo, salt + data).digest()
    body = HASH_DESC.pack(2, 0, len(data), algo.encode(), len(name), len(salt), len(digest), 0, b"") [16:]
    body = pad_to(body + name.encode() + salt + digest, 8)
    return DESC.pack(2, len(body)) + body


def hashtree_desc(name):
    salt, root = os.urandom(32), os.urandom(32)
    body = HASHTREE_DESC.pack(1, 0, 1, 1 << 20, 1 << 20, 8192, 4096, 4096, 2, 0, 0, b"sha1", len(name), len(salt),
                              len(root), 0, b"")[16:]
    body = pad_to(body + name.encode() + salt + root, 8)
    return DESC.pack(1, len(body)) + body


def chain_desc(name, location, pubkey):
    body = CHAIN_DESC.pack(4, 0, location, len(name), len(pubkey), 0, b"")[16:]
    body = pad_to(body + name.encode() + pubkey, 8)
    return DESC.pack(4, len(body)) + body


def prop_desc(key, value):
    body = PROP_DESC.pack(0, 0, len(key), len(value))[16:] + key.encode() + b"\0" + value.encode() + b"\0"
    body = pad_to(body, 8)
    return DESC.pack(0, len(body)) + body


def make_vbmeta(descriptors, key=None, sha512=False, flags=0, rollback=0):
    descs = b"".join(descriptors)
    if key is None:
        alg, pub, hash_size, sig_size = 0, b"", 0, 0
    else:
        bits = key.key_size
        alg = [a for a, v in ALGS.items() if v[3] == bits and v[1] == ("sha512" if sha512 else "sha256")][0]
        pub = avb_public_key(key.public_key().public_numbers().n, bits)
        hash_size, sig_size = ALGS[alg][2], bits // 8
    aux = pad_to(descs + pub, 64)
    auth_size = (hash_size + sig_size + 63) // 64 * 64
    header = HEADER.pack(b"AVB0", 1, 0, auth_size, len(aux), alg, 0, hash_size, hash_size, sig_size, len(descs),
                         len(pub), len(descs) + len(pub), 0, 0, len(descs), rollback, flags, 0, b"peer 1.0", b"")
    auth = b""
    if key is not None:
        algo = ALGS[alg][1]
        h = hashlib.new(algo, header + aux).digest()
        sig = key.sign(header + aux, padding.PKCS1v15(), hashes.SHA512() if sha512 else hashes.SHA256())
        auth = pad_to(h + sig, 64)
    return header + auth + aux


def parse_vbmeta(blob):
    if len(blob) < 256:
        raise Bad("vbmeta shorter than its header")
    f = HEADER.unpack_from(blob)
    (magic, major, minor, auth_size, aux_size, alg, hash_off, hash_size, sig_off, sig_size, pk_off, pk_size, md_off,
     md_size, d_off, d_size, rollback, flags, rb_loc, release, _) = f
    if magic != b"AVB0" or major != 1:
        raise Bad("bad vbmeta magic or version")
    if auth_size % 64 or aux_size % 64 or 256 + auth_size + aux_size > len(blob):
        raise Bad("bad block sizes")
    auth = blob[256:256 + auth_size]
    aux = blob[256 + auth_size:256 + auth_size + aux_size]
    for off, size, block in ((hash_off, hash_size, auth), (sig_off, sig_size, auth), (pk_off, pk_size, aux),
                             (md_off, md_size, aux), (d_off, d_size, aux)):
        if off + size > len(block):
            raise Bad("a range passes its block")
    descs = []
    pos = d_off
    while pos < d_off + d_size:
        tag, following = DESC.unpack_from(aux, pos)
        if following % 8 or pos + 16 + following > d_off + d_size:
            raise Bad("bad descriptor length")
        descs.append((tag, aux[pos:pos + 16 + following]))
        pos += 16 + following
    return dict(alg=alg, flags=flags, rollback=rollback, auth=auth, aux=aux, header=blob[:256],
                hash=auth[hash_off:hash_off + hash_size], sig=auth[sig_off:sig_off + sig_size],
                pubkey=aux[pk_off:pk_off + pk_size], descs=descs, size=256 + auth_size + aux_size,
                release=release.rstrip(b"\0").decode(errors="replace"))


def decode_hash(d):
    (_, _, size, algo, nlen, slen, dlen, flags, _) = HASH_DESC.unpack_from(d)
    p = HASH_DESC.size
    name = d[p:p + nlen].decode()
    salt = d[p + nlen:p + nlen + slen]
    digest = d[p + nlen + slen:p + nlen + slen + dlen]
    return dict(size=size, algo=algo.rstrip(b"\0").decode(), name=name, salt=salt, digest=digest)


def locate(data):
    """(footer or None, vbmeta blob)."""
    if len(data) >= 64 and data[-64:-60] == b"AVBf":
        magic, major, minor, orig, off, size, _ = FOOTER.unpack_from(data, len(data) - 64)
        if major != 1 or off + size > len(data) - 64 or orig > off:
            raise Bad("bad footer")
        return dict(orig=orig, offset=off, size=size), data[off:off + size]
    return None, data


def check(path, args):
    data = open(path, "rb").read()
    footer, blob = locate(data)
    v = parse_vbmeta(blob)
    if footer and footer["size"] != v["size"]:
        raise Bad("footer's vbmeta size %d is not the vbmeta's %d" % (footer["size"], v["size"]))
    name, algo, hsize, bits = ALGS[v["alg"]]
    out = ["algorithm = " + name, "flags = %d" % v["flags"], "rollback = %d" % v["rollback"],
           "release = " + v["release"]]
    signed = v["header"] + v["aux"]
    state = "unsigned"
    if bits:
        if len(v["pubkey"]) != 8 + bits // 4:
            raise Bad("public key size")
        kbits, n0inv = struct.unpack_from(">II", v["pubkey"])
        n = int.from_bytes(v["pubkey"][8:8 + bits // 8], "big")
        if kbits != bits or v["pubkey"] != avb_public_key(n, bits):
            raise Bad("embedded public key's n0inv or R^2 mod n is wrong")
        try:
            rsa.RSAPublicNumbers(65537, n).public_key().verify(
                v["sig"], signed, padding.PKCS1v15(), hashes.SHA512() if algo == "sha512" else hashes.SHA256())
            sig_ok = True
        except InvalidSignature:
            sig_ok = False
        hash_ok = v["hash"] == hashlib.new(algo, signed).digest()
        state = "valid" if sig_ok and hash_ok else "stale"
        out.append("public_key_sha1 = " + hashlib.sha1(v["pubkey"]).hexdigest())
        if "key" in args:
            kn = load_key(args["key"]).public_key().public_numbers().n
            if kn != n:
                raise Bad("signed with another key than " + args["key"])
    out.append("signature = " + state)
    want = args.get("want")
    if want and want != state:
        raise Bad("signature is %s, wanted %s" % (state, want))
    for tag, d in v["descs"]:
        if tag != 2:
            out.append("descriptor = %d" % tag)
            continue
        h = decode_hash(d)
        out.append("hash %s = %s %d %s %s" % (h["name"], h["algo"], h["size"], h["digest"].hex(), h["salt"].hex()))
        image = None
        if footer and h["size"] == footer["orig"]:
            image = data[:footer["orig"]]
        if h["name"] in args.get("images", {}):
            img = open(args["images"][h["name"]], "rb").read()
            f2, _ = locate(img)
            image = img[:f2["orig"]] if f2 else img
            if len(image) != h["size"]:
                raise Bad("%s: descriptor says %d bytes, the image has %d" % (h["name"], h["size"], len(image)))
        if image is not None and hashlib.new(h["algo"], h["salt"] + image).digest() != h["digest"]:
            raise Bad("%s: digest does not match the image" % h["name"])
    if footer:
        if footer["offset"] % BLOCK or footer["offset"] < footer["orig"]:
            raise Bad("vbmeta offset %d is not the image size rounded up to 4096" % footer["offset"])
        if any(data[footer["offset"] + v["size"]:len(data) - 64]):
            raise Bad("bytes between the vbmeta and the footer are not zero")
        out.append("original_size = %d" % footer["orig"])
        out.append("image_size = %d" % len(data))
    print("\n".join(out))


def add_footer(path, partition, partition_size, key, salt, extra, rollback):
    data = open(path, "rb").read()
    blob = make_vbmeta([hash_desc(partition, data, salt)] + extra, key, rollback=rollback)
    offset = (len(data) + BLOCK - 1) // BLOCK * BLOCK
    if offset + len(blob) + BLOCK > partition_size:
        raise Bad("does not fit")
    out = pad_to(data, BLOCK) + blob
    out += b"\0" * (partition_size - 64 - len(out))
    out += FOOTER.pack(b"AVBf", 1, 0, len(data), offset, len(blob), b"")
    open(path, "wb").write(out)


def main(argv):
    cmd, path, rest = argv[0], argv[1], argv[2:]
    opts = {"hash": [], "chain": [], "prop": [], "image": [], "hashtree": []}
    i = 0
    while i < len(rest):
        k = rest[i].lstrip("-")
        if k in ("unsigned", "stale", "sha512"):
            opts[k] = True
            i += 1
            continue
        val = rest[i + 1]
        if isinstance(opts.get(k), list):
            opts[k].append(val)
        else:
            opts[k] = val
        i += 2
    key = load_key(opts["key"]) if "key" in opts else None
    if cmd == "vbmeta":
        descs = []
        for h in opts["hash"]:
            n, f = h.split("=", 1)
            descs.append(hash_desc(n, open(f, "rb").read(), os.urandom(32)))
        for h in opts["hashtree"]:
            descs.append(hashtree_desc(h))
        for c in opts["chain"]:
            n, loc, pem = c.split(":", 2)
            k = load_key(pem)
            descs.append(chain_desc(n, int(loc), avb_public_key(k.public_key().public_numbers().n, k.key_size)))
        for p in opts["prop"]:
            k, v = p.split("=", 1)
            descs.append(prop_desc(k, v))
        blob = make_vbmeta(descs, key, opts.get("sha512", False), int(opts.get("flags", 0)),
                           int(opts.get("rollback", 0)))
        open(path, "wb").write(blob + b"\0" * max(0, int(opts.get("pad", 0)) - len(blob)))
    elif cmd == "footer":
        salt = bytes.fromhex(opts["salt"]) if "salt" in opts else os.urandom(32)
        props = [prop_desc(*p.split("=", 1)) for p in opts["prop"]]
        add_footer(path, opts["partition"], int(opts["partition-size"]), key, salt, props, int(opts.get("rollback", 0)))
    elif cmd == "check":
        args = {"images": dict(s.split("=", 1) for s in opts["image"])}
        if "key" in opts:
            args["key"] = opts["key"]
            args["want"] = "valid"
        if opts.get("unsigned"):
            args["want"] = "unsigned"
        if opts.get("stale"):
            args["want"] = "stale"
        check(path, args)


if __name__ == "__main__":
    try:
        main(sys.argv[1:])
    except Bad as e:
        print("avb_peer: " + str(e), file=sys.stderr)
        sys.exit(1)
