#!/usr/bin/env bash
# Draws the window's pictures with ImageMagick: the program icon (16..256 px), the 16 x 16
# pictures of the START and Browse buttons and the built-in 193 x 54 logo. Each is drawn
# large and scaled down, so the small sizes stay smooth. Run it again after changing a
# drawing; the PNGs it writes are kept in the repository.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
bold=/usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf
regular=/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Icon: three stacked partition slabs on a teal tile, with an orange round arrow badge.
convert -depth 8 -size 512x512 xc:none \
  \( -size 512x512 gradient:'#22b8b0'-'#00514f' -alpha set \) \
  \( -size 512x512 xc:none -fill white -draw 'roundrectangle 16,16 495,495 96,96' \) \
  -delete 0 -compose DstIn -composite "$tmp/tile.png"
convert -depth 8 "$tmp/tile.png" \
  -fill '#ffffff40' -draw 'roundrectangle 16,16 495,140 96,96' \
  -stroke '#00403f' -strokewidth 10 \
  -fill '#bfeeea' -draw 'roundrectangle 96,300 376,360 22,22' \
  -fill '#e4faf7' -draw 'roundrectangle 96,218 376,278 22,22' \
  -fill '#ffffff' -draw 'roundrectangle 96,136 376,196 22,22' \
  -stroke none -fill '#008080' \
  -draw 'circle 136,166 136,180' -draw 'circle 136,248 136,262' -draw 'circle 136,330 136,344' \
  -stroke '#ffffff' -strokewidth 14 -fill '#ff8000' -draw 'circle 380,380 380,478' \
  -stroke none -fill white \
  -draw 'polygon 380,318 430,376 400,376 400,440 360,440 360,376 330,376' \
  "$tmp/icon512.png"
for s in 256 128 48 32; do
  convert "$tmp/icon512.png" -filter Lanczos -resize ${s}x${s} "icon-$s.png"
done
# At 16 px the badge and the slab borders blur into each other: a simpler drawing.
convert -depth 8 -size 128x128 xc:none \
  \( -size 128x128 gradient:'#22b8b0'-'#00514f' -alpha set \) \
  \( -size 128x128 xc:none -fill white -draw 'roundrectangle 0,0 127,127 24,24' \) \
  -delete 0 -compose DstIn -composite -compose Over \
  -fill '#ffffff' -draw 'rectangle 20,20 100,40' \
  -fill '#d8f6f3' -draw 'rectangle 20,52 100,72' \
  -fill '#ff8000' -draw 'rectangle 20,84 100,104' \
  "$tmp/icon128s.png"
convert -depth 8 "$tmp/icon128s.png" -filter Box -resize 16x16 -depth 8 icon-16.png

# START: a red play mark.
convert -depth 8 -size 256x256 xc:none \
  -stroke '#5a0000' -strokewidth 14 -fill '#d81e1e' -draw 'polygon 56,24 232,128 56,232' \
  -stroke none -fill '#ff8a80' -draw 'polygon 78,62 170,116 78,116' \
  -filter Lanczos -resize 16x16 -depth 8 start.png

# Browse: an amber folder.
convert -depth 8 -size 256x256 xc:none \
  -stroke '#8a5a00' -strokewidth 12 \
  -fill '#e0a526' -draw 'path "M 16,48 L 100,48 L 124,72 L 240,72 L 240,224 L 16,224 Z"' \
  -fill '#ffd45c' -draw 'path "M 16,224 L 44,110 L 252,110 L 240,224 Z"' \
  -filter Lanczos -resize 16x16 -depth 8 browse.png

# Logo: the icon, the name and what it works on, on a transparent ground.
convert -depth 8 -size 193x54 xc:none \
  \( "$tmp/icon512.png" -filter Lanczos -resize 46x46 \) -geometry +4+4 -composite \
  -font "$bold" -pointsize 29 -fill '#004040' -annotate +57+31 'Brelvane' \
  -fill '#ff8000' -draw 'rectangle 58,36 186,37' \
  -font "$regular" -pointsize 10 -fill '#3f3f3f' -annotate +58+49 'ext4 · dat · boot · recovery' \
  -depth 8 logo.png
