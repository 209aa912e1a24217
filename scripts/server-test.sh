#!/bin/sh
# Builds and tests the vendor's server: fuzzes the request readers and the
# logo decoder for a few seconds each (every input within a time limit), then
# runs its unit, integration (SQLite and a private PostgreSQL cluster), nginx
# and package tests. Extra arguments go to ctest.
set -eu
cd "$(dirname "$0")/.."
scripts/server-build.sh
work=build-server/fuzz-corpus
rm -rf "$work"
mkdir -p "$work/requests" "$work/logos" "$work/logo-seeds"
build-server/tests/fuzz_requests -max_total_time="${FUZZ_SECONDS:-5}" -seed=1 -timeout=10 \
  -rss_limit_mb=1024 "$work/requests" server/tests/fuzz/corpus
python3 server/tests/fuzz/make_logo_seeds.py "$work/logo-seeds"
build-server/tests/fuzz_logos -max_total_time="${FUZZ_SECONDS:-5}" -seed=1 -timeout=10 \
  -rss_limit_mb=2048 "$work/logos" "$work/logo-seeds"
ctest --test-dir build-server --output-on-failure -j2 "$@"
