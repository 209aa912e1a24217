#!/bin/sh
# Builds the vendor's server and serves the widget's endpoints on
# http://127.0.0.1:8080 and the management page on http://127.0.0.1:8081 from
# a data folder (server-data/ by default), made and filled with the seed
# (data/mutuelles.tsv, version 21) when empty.
# Usage: scripts/server.sh [--port N] [--data DIR] [other perlane-server options]
# Ctrl+C stops it.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh server
log="${TMPDIR:-/tmp}/perlane-server-build.log"
if ! scripts/server-build.sh --target perlane-server >"$log" 2>&1; then
  cat "$log"
  exit 1
fi
rm -f "$log"

port=8080
data=server-data
management=8081
for arg in "$@"; do
  case "${previous:-}" in
    --port) port=$arg ;;
    --data) data=$arg ;;
    --management-port) management=$arg ;;
  esac
  previous=$arg
done
mkdir -p "$data"

cat <<TEXT
perlane-server
  widgets (public)   http://127.0.0.1:$port   data folder $data/
  management page    http://127.0.0.1:$management/ (this machine only; from another
                     one: ssh -L $management:127.0.0.1:$management this-host)

Point the widget at it, in another terminal:
  VORMELPERLANE_API_URL=http://127.0.0.1:$port scripts/run.sh

Add the first account (an admin; the password is asked twice):
  build-server/perlane-server add-account NAME --role admin --data $data
TEXT

exec build-server/perlane-server serve --port "$port" --data "$data" \
  --seed data/mutuelles.tsv --page-dir build-server/page "$@"
