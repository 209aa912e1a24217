#!/bin/sh
# Builds and tests the vendor's server: fuzzes the request readers for a few
# seconds, then runs its unit, integration (SQLite and a private PostgreSQL
# cluster), nginx and package tests. Extra arguments go to ctest.
set -eu
cd "$(dirname "$0")/.."
scripts/server-build.sh
work=build-server/fuzz-corpus
rm -rf "$work"
mkdir -p "$work"
build-server/tests/fuzz_requests -max_total_time="${FUZZ_SECONDS:-5}" -seed=1 -timeout=10 \
  -rss_limit_mb=1024 "$work" server/tests/fuzz/corpus
ctest --test-dir build-server --output-on-failure -j2 "$@"
