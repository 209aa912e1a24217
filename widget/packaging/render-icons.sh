#!/bin/sh
# Renders the desktop icon at the hicolor theme's usual sizes from the tray
# picture's source. The rendered icons are committed: building needs no renderer.
set -eu
cd "$(dirname "$0")/.."
for size in 16 22 24 32 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" images/src/tray.svg -o "packaging/icons/vormelperlane-$size.png"
done
cp images/src/tray.svg packaging/icons/vormelperlane.svg
