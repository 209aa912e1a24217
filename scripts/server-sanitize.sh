#!/bin/sh
# Builds the vendor's server and its unit tests with AddressSanitizer and
# UndefinedBehaviorSanitizer into build-server-asan/ and runs them, then the
# integration suites that feed it hostile input against that program: the
# widget's endpoints, the protocol limits and the management API on SQLite,
# and the fault tests on SQLite and PostgreSQL. Any report fails the run (a
# sanitizer report makes the program end with an error, which the tests
# check at its stop).
# Extra arguments go to ctest.
set -eu
cd "$(dirname "$0")/.."
if [ ! -f build-server-asan/CMakeCache.txt ]; then
  cmake -S server -B build-server-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DPERLANE_SERVER_SANITIZE=ON >/dev/null
fi
cmake --build build-server-asan -j2
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Tests that measure resident sizes skip that measure: freed memory sits in
# AddressSanitizer's quarantine.
export PERLANE_SANITIZED=1
ctest --test-dir build-server-asan --output-on-failure -j2 \
  -R '^server_(test_|(widget_endpoints|protocol|management|faults)_sqlite$|faults_postgresql$)' "$@"
