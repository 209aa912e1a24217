#!/bin/sh
# Runs one Windows test program under Wine in a prefix of its own (a copy of the
# run's template prefix) with the Qt for Windows DLLs, plugins and QML modules
# on its paths, then ends the prefix's processes and removes it.
# Usage: wine-run.sh <program.exe> [arguments...]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
qt=${QT5_MINGW_ROOT:-/opt/qt5-mingw}
root=$(mktemp -d "${TMPDIR:-/tmp}/vp-win-test.XXXXXX")
export WINEPREFIX="$root/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
trap 'wineserver -k 2>/dev/null || true; rm -rf "$root"' EXIT INT TERM

if [ -n "${PERLANE_WINE_TEMPLATE:-}" ] && [ -d "$PERLANE_WINE_TEMPLATE/prefix" ]; then
  cp -a "$PERLANE_WINE_TEMPLATE/prefix" "$WINEPREFIX"
else
  "$here/make-prefix.sh" "$WINEPREFIX"
fi

winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
# Qt's DLLs, OpenSSL's among them.
WINEPATH="$(winpath "$qt/bin")"
export WINEPATH
# Wine hands the program no QT_* variable of Linux's environment; it passes
# WINEQT_<name> on as QT_<name>.
export WINEQT_PLUGIN_PATH="$(winpath "$qt/plugins")" QML2_IMPORT_PATH="$(winpath "$qt/qml")"
export PERLANE_TEST_ROOT="$root" WINEQT_FORCE_STDERR_LOGGING=1
# Qt Test's watchdog ends a test function after 5 minutes; a data-driven one that
# starts a server for each row takes longer under Wine.
export QTEST_FUNCTION_TIMEOUT=1500000
# A closed loopback port: a test never reaches past this machine.
export VORMELPERLANE_API_URL="${PERLANE_TEST_API_URL:-http://127.0.0.1:9}"
program=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
shift
# The test's working folder holds nothing else: a test that empties it can lose
# nothing but its own files.
mkdir "$root/work"
cd "$root/work"
# Without a console Qt Test writes its log to the debugger, so it goes to a
# file, shown afterwards.
status=0
wine "$program" "$@" -o "$(winpath "$root/result.txt"),txt" || status=$?
cat "$root/result.txt" 2>/dev/null || echo "(the test program wrote no log; exit code $status)"
exit $status
