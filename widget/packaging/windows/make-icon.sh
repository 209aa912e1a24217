#!/bin/sh
# Renders the program's Windows icon from the tray picture (ImageMagick).
set -eu
cd "$(dirname "$0")"
convert ../../images/tray.png -background none -define icon:auto-resize=128,64,48,32,24,16 \
  VormelPerlane.ico
