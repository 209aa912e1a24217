#!/bin/sh
# Regenerates the README screenshots (docs/screenshots/*.png) on the private
# end-to-end test desktop (Xvfb, openbox, trayer), from the program in build/.
# Usage: scripts/screenshots.sh [program]
set -eu
cd "$(dirname "$0")/.."
program=${1:-build/VormelPerlane}
[ -x "$program" ] || scripts/build.sh
export VORMELPERLANE_BIN="$(realpath "$program")" PERLANE_SOURCE_DIR="$(pwd)/widget"
export PYTHONDONTWRITEBYTECODE=1
export PERLANE_E2E_ARTIFACTS="$(mktemp -d)"
trap 'rm -rf "$PERLANE_E2E_ARTIFACTS"' EXIT
cd widget/tests/e2e
python3 screenshots.py ../../../docs/screenshots
