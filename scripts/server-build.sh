#!/bin/sh
# Configures build-server/ once and builds the vendor's server (server/), its
# tests and its fuzz target. Arguments go to `cmake --build`.
set -eu
cd "$(dirname "$0")/.."
if [ ! -f build-server/CMakeCache.txt ]; then
  cmake -S server -B build-server -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPERLANE_SERVER_FUZZ=ON >/dev/null
fi
cmake --build build-server -j2 "$@"
