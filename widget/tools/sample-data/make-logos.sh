#!/bin/sh
# Draws the demo logos of the sample data with ImageMagick. They are plain
# shapes and words made for this project, not real insurers' marks.
# Usage: tools/sample-data/make-logos.sh
set -eu
cd "$(dirname "$0")/logos"
font=DejaVu-Sans-Bold

convert -size 160x160 xc:white \
  -fill '#66c2b7' -draw 'circle 80,62 80,14' \
  -fill white -font "$font" -pointsize 56 -gravity north -annotate +0+28 'A' \
  -fill '#1d3a5f' -pointsize 30 -gravity south -annotate +0+10 'ALPHA' \
  -strip demo-alpha.png

convert -size 160x160 gradient:'#ffcf6e-#e2670e' \
  -fill '#fff4d6' -draw 'circle 80,160 80,100' \
  -fill '#5a2a0a' -font "$font" -pointsize 26 -gravity north -annotate +0+30 'HORIZON' \
  -strip -quality 90 demo-horizon.jpg

convert -size 160x160 xc:'#0f4c81' \
  -stroke white -strokewidth 7 -fill none \
  -draw 'bezier 6,110 40,80 70,140 104,110' -draw 'bezier 86,110 120,80 150,140 184,110' \
  -stroke none -fill white -font "$font" -pointsize 19 -gravity north -annotate +0+36 'ATLANTIQUE' \
  -strip demo-atlantique.png

convert -size 160x160 xc:white \
  -fill '#68c266' -draw 'roundrectangle 36,14 124,102 16,16' \
  -fill white -draw 'polygon 80,30 108,58 80,86 52,58' \
  -fill '#2e6b2d' -font "$font" -pointsize 26 -gravity south -annotate +0+14 'Solidaire' \
  -strip 'Démo Solidaire.png'

convert -size 160x160 xc:'#f2f2f2' \
  -stroke '#e2270e' -strokewidth 10 -draw 'line 0,112 160,112' -draw 'line 0,136 160,136' \
  -stroke none -fill '#e2270e' -font "$font" -pointsize 44 -gravity north -annotate +0+30 'RAIL' \
  -strip -quality 90 demo-rail.jpg
