#!/bin/sh
# Builds the Debian package into build/ (installs what building needs first).
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh package
scripts/build.sh --target VormelPerlane
cd build && cpack -G DEB
