#!/bin/sh
# Builds the C++ test programs with AddressSanitizer and UndefinedBehaviorSanitizer
# into build-asan/ and runs them (not the end-to-end or package tests, which start
# the real program). Any report fails the run.
# Extra arguments go to ctest.
set -eu
cd "$(dirname "$0")/.."
if [ ! -f build-asan/CMakeCache.txt ]; then
  cmake -S widget -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVORMELPERLANE_SANITIZE=ON >/dev/null
fi
cmake --build build-asan -j"$(nproc)"
supp="$PWD/widget/tests/sanitizers"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp"
# Full stacks for every allocation, so that suppressions match only the frames they name.
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0:fast_unwind_on_malloc=0"
# Qt's offscreen platform with Qt Quick's software renderer: what is checked is
# our code and Qt's, not the X keyboard library and the GL driver.
export QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software
ctest --test-dir build-asan --output-on-failure -j2 -LE 'e2e|package' "$@"
