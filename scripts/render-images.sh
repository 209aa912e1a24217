#!/bin/sh
# Renders the editable drawings in images/src/*.svg to the pictures in images/
# at their exact pixel sizes, then checks every size. The build uses the
# committed pictures; only someone changing the artwork needs this script.
# Needs rsvg-convert (Debian librsvg2-bin) and ImageMagick (convert, identify).
# Usage: scripts/render-images.sh
set -eu
cd "$(dirname "$0")/../images"

for tool in rsvg-convert convert identify; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "Missing $tool: apt-get install librsvg2-bin imagemagick" >&2
    exit 1
  fi
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM

# name, width, height, and for JPEGs the colour laid behind the drawing
pictures="
border.png 68 68 -
border_small.png 28 28 -
border_small.hovered.png 28 28 -
card-big.jpg 40 33 #f9f9f9
card.png 16 16 -
card1.png 862 368 -
card2.png 862 368 -
cross.png 16 16 -
logo-vormel.jpg 74 28 #002457
loop.png 21 22 -
maybe.png 16 16 -
maybe2.png 16 16 -
no-white.png 16 16 -
no.png 16 16 -
tray.png 128 128 -
yes-white.png 16 16 -
yes.png 16 16 -
"

echo "$pictures" | while read -r name width height background; do
  [ -n "$name" ] || continue
  source="src/${name%.*}.svg"
  case "$name" in
    *.png)
      rsvg-convert -w "$width" -h "$height" -o "$name" "$source"
      ;;
    *.jpg)
      rsvg-convert -w "$width" -h "$height" -o "$tmp/$name.png" "$source"
      convert "$tmp/$name.png" -background "$background" -flatten -strip \
        -quality 92 "$name"
      ;;
  esac
  size=$(identify -format '%wx%h' "$name")
  if [ "$size" != "${width}x${height}" ]; then
    echo "$name: $size, expected ${width}x${height}" >&2
    exit 1
  fi
  echo "$name ${size}"
done

