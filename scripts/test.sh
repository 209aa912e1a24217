#!/bin/sh
# Installs what is missing, builds, and runs every test (CTest); graphical
# tests run under a private Xvfb screen that this script starts and stops.
# Also checks formatting and the scenes and fuzzes the handshake reader for a
# few seconds. Extra arguments go to ctest (e.g. -L gui, -LE e2e, -R name);
# without them the Windows build is also tested under Wine (scripts/windows.sh)
# and the C++ test programs run again built with sanitizers, the widget's
# (scripts/sanitize.sh) and the server's (scripts/server-sanitize.sh). The
# vendor's server (server/, build-server/) is built first, since an
# end-to-end family runs the widget against it, and its own tests run after
# the widget's (scripts/server-test.sh).
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh test
scripts/build.sh
scripts/server-build.sh
scripts/lint.sh
python3 widget/tools/make_seed.py --check
scripts/fuzz.sh 5
scripts/with-xvfb.sh ctest --test-dir build --output-on-failure -j2 "$@"
scripts/server-test.sh
if [ $# -eq 0 ]; then
  scripts/sanitize.sh
  scripts/server-sanitize.sh
  scripts/windows.sh test
fi
