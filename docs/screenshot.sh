#!/usr/bin/env bash
# Captures docs/window.png: the built program's window under a virtual display.
# It builds nothing; build first (./brelvane run, or cmake --build).
#   docs/screenshot.sh [PROGRAM]   default: $BRELVANE_BUILD_DIR or build/, then Brelvane/brelvane
# Needs xvfb-run, xwininfo (x11-utils) and ImageMagick; a window manager (openbox) draws the title bar when installed.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
program="${1:-${BRELVANE_BUILD_DIR:-$here/build}/Brelvane/brelvane}"
out="$here/docs/window.png"
if [ ! -x "$program" ]; then
  echo "screenshot.sh: $program: no such program; build it first" >&2
  exit 1
fi
for tool in xvfb-run xwininfo import convert; do
  command -v "$tool" >/dev/null || { echo "screenshot.sh: $tool is not installed" >&2; exit 1; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Runs inside the virtual display: start the program in an empty working directory (no
# logo.bmp), wait for its window, capture the screen and cut the window out.
cat >"$work/inside.sh" <<'INSIDE'
set -euo pipefail
program="$1"; shot="$2"; work="$3"
if command -v openbox >/dev/null; then
  # Title-bar buttons for what the window allows: icon, title, minimise, close.
  cat >"$work/rc.xml" <<'RC'
<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc"><theme><titleLayout>NLIC</titleLayout></theme></openbox_config>
RC
  openbox --config-file "$work/rc.xml" >/dev/null 2>&1 &
  sleep 1
fi
(cd "$work" && exec "$program") >"$work/program.log" 2>&1 &
pid=$!
title="Brelvane  v2.0  @Varnholm"
for _ in $(seq 1 50); do
  xwininfo -name "$title" >/dev/null 2>&1 && break
  sleep 0.2
done
if ! xwininfo -name "$title" >/dev/null 2>&1; then
  echo "screenshot.sh: the window did not appear" >&2
  cat "$work/program.log" >&2
  kill "$pid" 2>/dev/null || true
  exit 1
fi
sleep 1.5  # let it paint
import -window root "$work/screen.png"
# The window with its frame: the window manager's frame is the window's parent.
window="$(xwininfo -name "$title" | awk '/Window id:/ {print $4; exit}')"
parent="$(xwininfo -tree -id "$window" | awk '/Parent window id:/ {print $4}')"
root="$(xwininfo -root | awk '/Window id:/ {print $4; exit}')"
[ "$parent" = "$root" ] || window="$parent"
geometry="$(xwininfo -id "$window" | awk '
  /Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF}
  /Width:/ {w=$NF} /Height:/ {h=$NF}
  END {print w "x" h "+" x "+" y}')"
convert "$work/screen.png" -crop "$geometry" +repage "$shot"
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
INSIDE

xvfb-run -a -s "-screen 0 900x700x24" bash "$work/inside.sh" "$program" "$out" "$work"
echo "wrote $out"
