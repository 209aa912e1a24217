#!/bin/sh
# Format and QML checks: clang-format over the C++ sources, qmllint over the scenes and scripts.
set -eu
cd "$(dirname "$0")/.."
git ls-files -co --exclude-standard -- '*.cpp' '*.h' | xargs -r clang-format --dry-run --Werror
qmllint=/usr/lib/qt5/bin/qmllint
[ -x "$qmllint" ] || qmllint=$(command -v qmllint)
$qmllint widget/qml/*.qml widget/js/*.js
echo "lint: clean"
