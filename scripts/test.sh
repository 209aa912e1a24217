#!/bin/sh
# Installs what is missing, builds, and runs every test (CTest); graphical
# tests run under a private Xvfb screen that this script starts and stops.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh test
scripts/build.sh
scripts/lint.sh
scripts/with-xvfb.sh ctest --test-dir build --output-on-failure -j2 "$@"
