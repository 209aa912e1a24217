#!/bin/sh
# Runs a command under a private Xvfb screen (1920 x 1080) and stops the
# server afterwards, whatever the command's outcome.
# Usage: scripts/with-xvfb.sh <command> [args...]
set -eu
display=90
while [ -e "/tmp/.X${display}-lock" ] || [ -e "/tmp/.X11-unix/X${display}" ]; do
  display=$((display + 1))
done
Xvfb ":$display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
trap 'kill $xvfb_pid 2>/dev/null || true; wait $xvfb_pid 2>/dev/null || true' EXIT INT TERM
for _ in $(seq 1 100); do
  [ -e "/tmp/.X11-unix/X${display}" ] && break
  sleep 0.05
done
export DISPLAY=":$display"
status=0
"$@" || status=$?
exit $status
