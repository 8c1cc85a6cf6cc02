# The benchmark tree, sourced by the scripts that pack or extract it.
# make_bench_tree DIR FOLDERS BLOBS [FILES MIN MAX SEED]: FOLDERS folders of FILES small files
# (1000 of MIN-MAX bytes, 1-16 KiB, by default) under app/ and BLOBS files of 12 MiB under big/,
# from a fixed seed (7 by default), so every run sees the same bytes.
make_bench_tree() {
  python3 - "$1" "$2" "$3" "${4:-1000}" "${5:-1024}" "${6:-16384}" "${7:-7}" <<'PY'
import os, random, sys
root = sys.argv[1]
folders, blobs, files, low, high, seed = map(int, sys.argv[2:])
r = random.Random(seed)
for d in range(folders):
    p = os.path.join(root, "app", "dir%02d" % d)
    os.makedirs(p)
    for f in range(files):
        with open(os.path.join(p, "f%04d.bin" % f), "wb") as fh:
            fh.write(r.randbytes(r.randint(low, high)))
if blobs:
    big = os.path.join(root, "big")
    os.makedirs(big)
    for f in range(blobs):
        with open(os.path.join(big, "blob%02d" % f), "wb") as fh:
            fh.write(r.randbytes(12 << 20))
PY
}
