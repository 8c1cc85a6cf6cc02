# The benchmark tree, sourced by the scripts that pack or extract it.
# make_bench_tree DIR FOLDERS BLOBS: FOLDERS folders of 1000 small files (1-16 KiB) under app/
# and BLOBS files of 12 MiB under big/, from a fixed seed, so every run sees the same bytes.
make_bench_tree() {
  python3 - "$1" "$2" "$3" <<'PY'
import os, random, sys
root, folders, blobs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
r = random.Random(7)
for d in range(folders):
    p = os.path.join(root, "app", "dir%02d" % d)
    os.makedirs(p)
    for f in range(1000):
        with open(os.path.join(p, "f%04d.bin" % f), "wb") as fh:
            fh.write(r.randbytes(r.randint(1024, 16384)))
big = os.path.join(root, "big")
os.makedirs(big)
for f in range(blobs):
    with open(os.path.join(big, "blob%02d" % f), "wb") as fh:
        fh.write(r.randbytes(12 << 20))
PY
}
