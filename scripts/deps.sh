#!/bin/sh
# Installs the Debian packages that building, running and testing need,
# only those missing. Usage: scripts/deps.sh [run|test|package|windows]
set -eu
run_pkgs="cmake g++ make python3 qtbase5-dev qtdeclarative5-dev libqt5sql5-sqlite zlib1g-dev libssl-dev
 qml-module-qtquick2 qml-module-qtquick-controls qml-module-qtquick-localstorage
 qml-module-qtquick-window2 qml-module-qtquick-layouts qml-module-qtqml-models2
 fonts-liberation xvfb xauth imagemagick x11-utils"
package_pkgs="dpkg-dev lintian"
test_pkgs="$package_pkgs qml-module-qttest qtdeclarative5-dev-tools clang-format clang
 libclang-rt-14-dev openssl sqlite3 xdotool libsqlite3-dev
 openbox trayer x11-utils imagemagick desktop-file-utils appstream
 chromium chromium-driver python3-selenium php-cli"

# The Windows cross build, its installer and its tests under Wine.
windows_pkgs="cmake make python3 g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 libz-mingw-w64-dev
 wine wine64 nsis osslsigncode zip unzip xz-utils xvfb xauth x11-utils xdotool imagemagick openssl
 openbox trayer"

# The vendor's server (server/): its libraries (zlib for the list's gzip
# form), the chart library its page serves, and what its tests and
# benchmarks start (a private PostgreSQL cluster, nginx, wrk).
server_pkgs="cmake g++ make python3 libboost-dev nlohmann-json3-dev libsqlite3-dev sqlite3 libpq-dev
 libsodium-dev libssl-dev libpng-dev libjpeg-dev zlib1g-dev libgtest-dev pkg-config postgresql nginx wrk
 dpkg-dev lintian clang libclang-rt-14-dev clang-format openssl imagemagick libjs-chart.js"

case "${1:-run}" in
  test) want="$run_pkgs $test_pkgs $server_pkgs" ;;
  server) want="$server_pkgs" ;;
  package) want="$run_pkgs $package_pkgs" ;;
  windows) want="$windows_pkgs" ;;
  *) want="$run_pkgs" ;;
esac

missing=""
for p in $want; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  case "$status" in
    *"install ok installed"*) ;;
    *) missing="$missing $p" ;;
  esac
done
[ -z "$missing" ] && exit 0

echo "Installing missing packages:$missing"
if [ "$(id -u)" -ne 0 ]; then
  echo "Run this command as root (or install them yourself with apt-get install$missing)." >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends $missing >/dev/null
