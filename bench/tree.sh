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

# make_text_tree DIR: about 160 MiB of varied text in 5 000 files (5 folders), from a fixed
# seed, that LZ4 and LZ4HC really compress.
make_text_tree() {
  python3 - "$1" <<'PY'
import os, random, sys
root = sys.argv[1]
r = random.Random(11)
words = ["".join(r.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(r.randint(3, 9))) for _ in range(300)]
for d in range(5):
    p = os.path.join(root, "d%02d" % d)
    os.makedirs(p)
    for f in range(1000):
        lines = []
        size = 0
        target = r.randint(2000, 60000)
        while size < target:
            line = "%s.%s = %s %d\n" % (r.choice(words), r.choice(words), " ".join(r.choice(words) for _ in range(6)), r.randint(0, 999))
            lines.append(line)
            size += len(line)
        with open(os.path.join(p, "t%04d.txt" % f), "w") as fh:
            fh.write("".join(lines))
PY
}
