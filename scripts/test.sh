#!/bin/sh
# Installs what is missing, builds, and runs every test (CTest); graphical
# tests run under a private Xvfb screen that this script starts and stops.
# Also checks formatting and the scenes, fuzzes the handshake reader for a
# few seconds, and runs the C++ test programs again built with sanitizers.
# Extra arguments go to ctest (e.g. -L gui, -LE e2e, -R name); with them the
# sanitizer run is left out.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh test
scripts/build.sh
scripts/lint.sh
python3 tools/make_seed.py --check
scripts/fuzz.sh 5
scripts/with-xvfb.sh ctest --test-dir build --output-on-failure -j2 "$@"
if [ $# -eq 0 ]; then
  scripts/sanitize.sh
fi
