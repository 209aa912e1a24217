#!/bin/sh
# Builds the handshake fuzz target with clang (libFuzzer and AddressSanitizer) and runs it
# for a bounded time on the committed seed corpus. New inputs go to a scratch folder.
#   scripts/fuzz.sh [seconds]   (default 5)
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-5}
build=${FUZZ_BUILD_DIR:-build-fuzz}
cmake -S widget -B "$build" -DVORMELPERLANE_FUZZ=ON -DVORMELPERLANE_TESTS=ON >/dev/null
cmake --build "$build" --target fuzz_handshake
work="$build/fuzz-corpus"
rm -rf "$work"
mkdir -p "$work"
"$build/tests/fuzz_handshake" -max_total_time="$seconds" -seed=1 -timeout=10 \
  -rss_limit_mb=1024 "$work" widget/tests/fuzz/corpus
