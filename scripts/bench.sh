#!/bin/sh
# Builds the benchmarks (Release, build-bench/) and prints one table of figures.
# Installs what is missing (hyperfine for the hand-over timing).
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh test
if ! command -v hyperfine >/dev/null; then
  apt-get install -y -qq hyperfine >/dev/null || echo "hyperfine unavailable: no hand-over figure"
fi
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVORMELPERLANE_BENCHMARKS=ON \
  -DVORMELPERLANE_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)"
exec scripts/with-xvfb.sh python3 benchmarks/run.py
