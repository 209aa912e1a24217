#!/bin/sh
# Starts the reference vendor server with the demo data (12 "Démo ..." insurers,
# data version 22, a few logos) on http://127.0.0.1:8080 and prints how to
# start the widget against it. Ctrl+C stops the server.
# Usage: scripts/demo-server.sh [port]
set -eu
cd "$(dirname "$0")/.."
port="${1:-8080}"
state="${TMPDIR:-/tmp}/vormelperlane-demo"
mkdir -p "$state"

cat <<TEXT
Demo server: http://127.0.0.1:$port
  insurer list  widget/tools/sample-data/data.json (data version 22)
  logos         widget/tools/sample-data/logos/
  usage reports $state/reports.jsonl (one JSON line per report)
  requests      $state/requests.log

Start the widget against it, in another terminal:
  VORMELPERLANE_API_URL=http://127.0.0.1:$port build/VormelPerlane

The refresh replaces the widget's stored insurers with the 12 demo rows for
good. To keep your own store, give the demo run folders of its own:
  mkdir -p /tmp/vp-demo/config /tmp/vp-demo/data
  XDG_CONFIG_HOME=/tmp/vp-demo/config XDG_DATA_HOME=/tmp/vp-demo/data \\
    VORMELPERLANE_API_URL=http://127.0.0.1:$port build/VormelPerlane

Type "Démo" in the search box: the demo rows appear once the refresh has
arrived; logos show on the next search (type, clear, type again).
TEXT

exec python3 widget/tools/vendor_server.py --port "$port" \
  --data widget/tools/sample-data/data.json --logos widget/tools/sample-data/logos \
  --reports "$state/reports.jsonl" --requests "$state/requests.log" --verbose
