#!/usr/bin/env bash
# Times payload2img.exe on a 1 GiB partition of 2 MiB REPLACE_XZ operations against the
# single-thread floor (`xz -dc` over the same xz streams), and records peak memory.
# Usage: bench/payload2img.sh BIN_DIR [WORK_DIR]
#   RUNS=N     timed runs per command (default 3)
#   PRESET=N   xz preset of the operations (default 6)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BIN=$(realpath "${1:?usage: payload2img.sh BIN_DIR [WORK_DIR]}")
WORK=${2:-$(mktemp -d)}
mkdir -p "$WORK" && cd "$WORK"
RUNS=${RUNS:-3}

# 1 GiB of what a system partition holds: 128 MiB of shared libraries and programs, over and over.
if [ ! -f payload.bin ]; then
  find /usr/lib /usr/bin -type f -size +64k -print0 2>/dev/null | sort -z | xargs -0 cat 2>/dev/null |
    head -c 128M > sample.bin || true
  /usr/bin/python3 "$here/bench/payload2img_make.py" "$here" sample.bin . 1024 2 "${PRESET:-6}"
fi
echo "payload: $(du -h --apparent-size payload.bin | cut -f1), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"

hyperfine --warmup 1 --runs "$RUNS" --style basic --export-markdown payload2img.md \
  --prepare 'rm -rf out; sync' \
  -n 'payload2img.exe' "$BIN/payload2img.exe payload.bin out" \
  -n 'payload2img.exe, 1 thread' "taskset -c 0 $BIN/payload2img.exe payload.bin out" \
  -n 'xz -dc (floor)' "xz -T1 -dc blobs.xz > /dev/null"
cat payload2img.md

rm -rf out
/usr/bin/time -f "%e s wall, %U s user, %S s system, %M kB peak RSS: payload2img.exe" "$BIN/payload2img.exe" payload.bin out > /dev/null
cmp out/system.img system.img && echo "output equals the image"
/usr/bin/time -f "%e s wall, %U s user, %S s system, %M kB peak RSS: xz -T1 -dc" xz -T1 -dc blobs.xz > /dev/null
