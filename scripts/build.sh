#!/bin/sh
# Configures build/ once and builds it. Arguments go to `cmake --build`
# (for example --target VormelPerlane).
set -eu
cd "$(dirname "$0")/.."
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S widget -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build -j"$(nproc)" "$@"
