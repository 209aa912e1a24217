#!/bin/sh
# Installs what is missing, builds, and starts the widget.
#   scripts/run.sh            on the current display
#   scripts/run.sh --virtual  under a private Xvfb screen; saves a screenshot
#                             to build/screenshot.png after a few seconds
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh run
if ! scripts/build.sh --target VormelPerlane >"${TMPDIR:-/tmp}/vormelperlane-build.log" 2>&1; then
  cat "${TMPDIR:-/tmp}/vormelperlane-build.log"
  exit 1
fi
rm -f "${TMPDIR:-/tmp}/vormelperlane-build.log"
if [ "${1:-}" = --virtual ]; then
  exec scripts/with-xvfb.sh sh -c '
    build/VormelPerlane & app=$!
    sleep 4
    import -window root build/screenshot.png
    echo "Screenshot saved to build/screenshot.png"
    kill $app; wait $app 2>/dev/null || true'
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display available: the widget needs a graphical desktop." >&2
  echo "Run it from a desktop session, set DISPLAY, or try it under a" >&2
  echo "virtual screen with: scripts/run.sh --virtual" >&2
  exit 2
fi
exec build/VormelPerlane
