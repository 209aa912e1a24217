#!/bin/sh
# Renders the editable drawings (src/*.svg beside the pictures) to the widget's
# pictures in widget/images/ and the coverage pictures in pictures/ at their
# exact pixel sizes, then checks every size. The build uses the
# committed pictures; only someone changing the artwork needs this script.
# Needs rsvg-convert (Debian librsvg2-bin) and ImageMagick (convert, identify).
# Usage: scripts/render-images.sh
set -eu
cd "$(dirname "$0")/.."

for tool in rsvg-convert convert identify; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "Missing $tool: apt-get install librsvg2-bin imagemagick" >&2
    exit 1
  fi
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM

# picture, width, height, and for JPEGs the colour laid behind the drawing
pictures="
widget/images/border.png 68 68 -
widget/images/border_small.png 28 28 -
widget/images/border_small.hovered.png 28 28 -
widget/images/card-big.jpg 40 33 #f9f9f9
widget/images/card.png 16 16 -
widget/images/card1.png 862 368 -
widget/images/card2.png 862 368 -
widget/images/cross.png 16 16 -
widget/images/logo-vormel.jpg 74 28 #002457
widget/images/loop.png 21 22 -
pictures/maybe.png 16 16 -
widget/images/maybe2.png 16 16 -
pictures/no-white.png 16 16 -
pictures/no.png 16 16 -
widget/images/tray.png 128 128 -
pictures/yes-white.png 16 16 -
pictures/yes.png 16 16 -
"

echo "$pictures" | while read -r name width height background; do
  [ -n "$name" ] || continue
  base=$(basename "$name")
  source="$(dirname "$name")/src/${base%.*}.svg"
  case "$name" in
    *.png)
      rsvg-convert -w "$width" -h "$height" -o "$name" "$source"
      ;;
    *.jpg)
      rsvg-convert -w "$width" -h "$height" -o "$tmp/$base.png" "$source"
      convert "$tmp/$base.png" -background "$background" -flatten -strip \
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

