#!/bin/sh
# The Windows program, built on Linux: cross-compiles the widget and its tests
# with MinGW-w64 against the Qt for Windows in /opt/qt5-mingw, makes the
# installer and the portable zip, and runs the tests under Wine.
#
#   scripts/windows.sh [build]    program and tests, into build-windows/
#   scripts/windows.sh package    also build-windows/VormelPerlane-<version>-setup.exe and .zip
#   scripts/windows.sh test [ctest args...]
#                                 all of the above, then every Windows test under Wine (Xvfb);
#                                 first versions 2.0.0.1 and 2.0.0.2 of the program trusting
#                                 a signing key made for the run, into build-windows-update/,
#                                 for the update scenario (test_wine_update)
#
# Installs the Debian packages it needs when missing. It unpacks the prebuilt
# Qt from ../shared/toolchains/qt5-mingw/ into ~/.cache/vormelperlane-win, then
# the TLS overlay of tools/windows-toolchain/ over it (OpenSSL and QtNetwork
# rebuilt by build-tls.sh there), and links /opt/qt5-mingw to it, when
# /opt/qt5-mingw is missing or was unpacked from other tarballs than the ones
# there now (their checksums are recorded beside the unpacked copy); it never
# builds that Qt. Without either, `test` says so in one line and succeeds.
set -eu
cd "$(dirname "$0")/.."
action=${1:-build}
[ $# -gt 0 ] && shift

qt_root=/opt/qt5-mingw
toolchain_dir=../shared/toolchains/qt5-mingw
tarball=$toolchain_dir/qt5-mingw-5.15.8.tar.xz
overlay=tools/windows-toolchain/qt5-mingw-tls-overlay.tar.xz
cache=${XDG_CACHE_HOME:-$HOME/.cache}/vormelperlane-win

have_qt() { [ -f "$qt_root/lib/cmake/Qt5/Qt5Config.cmake" ]; }
# The checksums recorded when the copy in $qt_root was unpacked, and those of
# the tarballs there now (the Qt's from its .sha256 file, else computed).
recorded_sum() { cat "$qt_root/.tarball-sha256" 2>/dev/null || true; }
tarball_sum() {
  if [ -f "$tarball.sha256" ]; then
    cut -d' ' -f1 "$tarball.sha256"
  else
    sha256sum "$tarball" | cut -d' ' -f1
  fi
}
wanted_sum() {
  if [ -f "$overlay" ]; then
    echo "$(tarball_sum) $(sha256sum "$overlay" | cut -d' ' -f1)"
  else
    tarball_sum
  fi
}

if ! have_qt && [ ! -f "$tarball" ]; then
  echo "Windows build and tests skipped: no Qt for Windows in $qt_root and no $tarball"
  [ "$action" = test ] && exit 0
  exit 1
fi

scripts/deps.sh windows

build_dir=build-windows
if [ -f "$tarball" ] && { ! have_qt || [ "$(recorded_sum)" != "$(wanted_sum)" ]; }; then
  if [ -d "$qt_root" ] && [ ! -L "$qt_root" ] && ! have_qt; then
    echo "$qt_root exists but holds no Qt for Windows; remove it and run again." >&2
    exit 1
  fi
  if have_qt; then
    echo "The Qt for Windows in $qt_root was not unpacked from the current tarballs ($tarball and the TLS overlay): replacing it"
  fi
  echo "Unpacking the Qt for Windows into $cache (linked from $qt_root)"
  previous_base=$(recorded_sum | cut -d' ' -f1)
  sum=$(tarball_sum)
  echo "$sum  $tarball" | sha256sum -c --quiet - || {
    echo "$tarball does not match its checksum $sum" >&2
    exit 1
  }
  mkdir -p "$cache"
  rm -rf "$cache/qt5-mingw"
  tar xJf "$tarball" -C "$cache"
  if [ -f "$overlay" ]; then
    echo "Unpacking the TLS overlay $overlay over it"
    tar xJf "$overlay" -C "$cache/qt5-mingw"
  fi
  wanted_sum >"$cache/qt5-mingw/.tarball-sha256"
  # A copy unpacked by hand into $qt_root itself is replaced by the link.
  if [ -d "$qt_root" ] && [ ! -L "$qt_root" ]; then
    rm -rf "$qt_root"
  fi
  ln -sfn "$cache/qt5-mingw" "$qt_root"
  # Objects of the build folder came from the replaced Qt; a new overlay alone
  # changes only DLLs that the packaging copies afresh.
  [ "$previous_base" = "$sum" ] || rm -rf "$build_dir"
fi

if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S widget -B "$build_dir" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/widget/cmake/mingw-w64-x86_64.cmake" >/dev/null
fi
cmake --build "$build_dir" -j2

case "$action" in
  build) ;;
  package | test)
    widget/packaging/windows/make-package.sh "$build_dir" "$qt_root"
    if [ "$action" = test ]; then
      PERLANE_WINE_TEMPLATE=$(mktemp -d /tmp/vp-win-template.XXXXXX)
      export PERLANE_WINE_TEMPLATE
      trap 'rm -rf "$PERLANE_WINE_TEMPLATE"' EXIT INT TERM
      widget/tests/windows/make-prefix.sh "$PERLANE_WINE_TEMPLATE/prefix"
      # The update scenario's two versions, signed with a throwaway key that lives only
      # as long as this run. One build folder for both: the second configure compiles
      # again only the file that names the version (and the version resource).
      PERLANE_UPDATE_WORK=$(mktemp -d /tmp/vp-update.XXXXXX)
      export PERLANE_UPDATE_WORK
      trap 'rm -rf "$PERLANE_WINE_TEMPLATE" "$PERLANE_UPDATE_WORK"' EXIT INT TERM
      (umask 077 && openssl genpkey -algorithm ed25519 -out "$PERLANE_UPDATE_WORK/key.pem")
      openssl pkey -in "$PERLANE_UPDATE_WORK/key.pem" -pubout -out "$PERLANE_UPDATE_WORK/public.pem"
      for version in 2.0.0.2 2.0.0.1; do
        cmake -S widget -B build-windows-update -DCMAKE_BUILD_TYPE=Release \
          -DCMAKE_TOOLCHAIN_FILE="$PWD/widget/cmake/mingw-w64-x86_64.cmake" \
          -DVORMELPERLANE_TESTS=OFF -DVORMELPERLANE_VERSION=$version \
          -DVORMELPERLANE_UPDATE_KEYS="$PERLANE_UPDATE_WORK/public.pem" >/dev/null
        cmake --build build-windows-update -j2 --target VormelPerlane
        widget/packaging/windows/make-package.sh build-windows-update "$qt_root" \
          "$PERLANE_UPDATE_WORK/$version" >/dev/null
      done
      scripts/with-xvfb.sh ctest --test-dir "$build_dir" --output-on-failure -j2 "$@"
    fi
    ;;
  *)
    echo "usage: scripts/windows.sh [build|package|test]" >&2
    exit 2
    ;;
esac
