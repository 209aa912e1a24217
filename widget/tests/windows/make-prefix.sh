#!/bin/sh
# Makes a 64-bit Wine prefix for the Windows tests (wineboot, about 15 s); the
# tests copy it, each into a folder of its own. Usage: make-prefix.sh <folder>
set -eu
prefix=$1
mkdir -p "$(dirname "$prefix")"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko installers: the tests need neither, and they would be fetched.
export WINEDLLOVERRIDES="mscoree,mshtml="
wine wineboot -i >/dev/null 2>&1
wineserver -w
