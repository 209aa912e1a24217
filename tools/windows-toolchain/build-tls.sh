#!/bin/bash
# Rebuilds the TLS parts of the Qt for Windows: OpenSSL from Debian 13's source
# package (a branch with public fixes, Debian's patches applied) and QtNetwork
# from Debian 12's qtbase source package (Debian's patches applied, among them
# the one that makes Qt resolve OpenSSL 3's function names, so no forwarding
# DLLs are needed), with one patch of ours: Qt's list of Unix certificate
# folders, which its OpenSSL backend also reads on Windows, is empty there. The
# result is an overlay for the Qt in /opt/qt5-mingw:
#
#   build-tls.sh [work folder] [output tarball]
#     defaults: /tmp/vp-tls-build, ./qt5-mingw-tls-overlay.tar.xz
#
# The overlay holds bin/Qt5Network.dll, bin/libssl-3-x64.dll,
# bin/libcrypto-3-x64.dll, lib/engines-3, lib/ossl-modules, OpenSSL's import
# libraries and headers. scripts/windows.sh unpacks it over /opt/qt5-mingw.
# Needs the Qt for Windows in /opt/qt5-mingw (its QtCore is linked against as it
# is) and about an hour on two cores. The cross compilers are
# called by their -posix names through a folder of links put first on PATH;
# the machine's alternatives are left alone.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
W=${1:-/tmp/vp-tls-build}
out=$(realpath -m "${2:-qt5-mingw-tls-overlay.tar.xz}")
J=${JOBS:-2}
T=x86_64-w64-mingw32
qt=/opt/qt5-mingw
openssl_version=3.5.7-1~deb13u2
qtbase_version=5.15.8+dfsg-11+deb12u3
# OpenSSL reads its configuration, engines and modules from folders fixed at
# build time: they must be Windows paths with a drive that only an
# administrator can write (nothing is ever installed there).
win_prefix="C:/Program Files/OpenSSL"

mkdir -p "$W/logs" "$W/bin"
log() { echo "[$(date +%T)] $*" | tee -a "$W/logs/steps.log"; }

for tool in gcc g++ cpp; do ln -sfn "/usr/bin/$T-$tool-posix" "$W/bin/$T-$tool"; done
export PATH="$W/bin:$PATH"

log "sources"
cd "$W"
mirror=$(grep -hm1 '^URIs:' /etc/apt/sources.list.d/debian.sources 2>/dev/null | awk '{print $2}')
[ -n "$mirror" ] || mirror=$(grep -hm1 '^deb ' /etc/apt/sources.list | awk '{print $2}')
printf 'deb-src %s bookworm main\ndeb-src %s trixie main\n' "$mirror" "$mirror" >src.list
mkdir -p lists/partial
A=(-o Dir::Etc::SourceList="$W/src.list" -o Dir::Etc::SourceParts=/dev/null
   -o Dir::State::Lists="$W/lists")
if [ ! -f "openssl_$openssl_version.dsc" ] || [ ! -f "qtbase-opensource-src_$qtbase_version.dsc" ]; then
  apt-get "${A[@]}" update -qq
  apt-get "${A[@]}" source --download-only -qq "openssl=$openssl_version" \
    "qtbase-opensource-src=$qtbase_version"
fi
# dpkg-source applies Debian's patches (the .orig tarballs alone lack them).
[ -d openssl ] || dpkg-source -x "openssl_$openssl_version.dsc" openssl >"$W/logs/sources.log"
if [ ! -d qtbase ]; then
  dpkg-source -x "qtbase-opensource-src_$qtbase_version.dsc" qtbase >>"$W/logs/sources.log"
  # Ours: no certificate folders on the current drive (see the patch).
  patch -d qtbase -p1 <"$here/qtnetwork-no-driveless-ca-folders.patch" >>"$W/logs/sources.log"
fi

log "openssl"
S="$W/ossl-stage/$win_prefix"
if [ ! -f "$S/bin/libcrypto-3-x64.dll" ]; then
  cd "$W/openssl"
  # $T-gcc is the link to $T-gcc-posix made above.
  [ -f Makefile ] || ./Configure mingw64 --cross-compile-prefix=$T- --prefix="$win_prefix" \
    --openssldir=ssl --libdir=lib shared no-tests no-docs no-apps >"$W/logs/openssl.log" 2>&1
  nice make -j"$J" >>"$W/logs/openssl.log" 2>&1
  make install_sw DESTDIR="$W/ossl-stage/" >>"$W/logs/openssl.log" 2>&1
fi
if strings -a "$S/bin/libcrypto-3-x64.dll" | grep -q '^OPENSSLDIR: "/'; then
  echo "OpenSSL names a driveless configuration folder" >&2
  exit 1
fi
# Qt's configure takes no include folder with a space in its name.
rm -rf "$W/ossl-include"
mkdir -p "$W/ossl-include"
cp -r "$S/include/openssl" "$W/ossl-include/"

log "qtbase (configure, then QtCore's build tools and QtNetwork)"
cd "$W/qtbase"
if [ ! -f Makefile ]; then
  ./configure -xplatform win32-g++ -device-option CROSS_COMPILE=$T- -prefix "$qt" \
    -opensource -confirm-license -release -shared -nomake examples -nomake tests \
    -opengl desktop -no-dbus -no-icu -no-fontconfig -no-glib \
    -qt-zlib -qt-libpng -qt-libjpeg -qt-pcre -qt-harfbuzz -qt-freetype \
    -openssl-runtime -I "$W/ossl-include" \
    -no-sql-sqlite -no-sql-odbc -no-sql-psql -no-sql-mysql \
    >"$W/logs/qtbase-configure.log" 2>&1
fi
# The makefiles of the libraries (not of Qt's own tests), the build tools, then
# QtNetwork alone: it links against the QtCore of the Qt it overlays (same
# version and configuration), so QtCore is not rebuilt.
nice make sub-src-qmake_all >"$W/logs/qtbase.log" 2>&1
nice make -C src -j"$J" sub-moc sub-rcc >>"$W/logs/qtbase.log" 2>&1
mkdir -p lib
cp "$qt/lib/libQt5Core.a" lib/
nice make -C src/network -j"$J" release >>"$W/logs/qtbase.log" 2>&1
network_dll=$(ls bin/Qt5Network.dll lib/Qt5Network.dll 2>/dev/null | head -n 1)
grep -q "SSL_get1_peer_certificate" "$network_dll" || {
  echo "QtNetwork does not resolve OpenSSL 3's names" >&2
  exit 1
}

log "overlay"
rm -rf "$W/overlay"
mkdir -p "$W/overlay/bin" "$W/overlay/lib" "$W/overlay/include"
cp "$network_dll" "$W/overlay/bin/"
cp "$S"/bin/libssl-3-x64.dll "$S"/bin/libcrypto-3-x64.dll "$W/overlay/bin/"
cp "$S"/lib/libssl.dll.a "$S"/lib/libcrypto.dll.a "$W/overlay/lib/"
cp -r "$S/lib/engines-3" "$S/lib/ossl-modules" "$W/overlay/lib/"
cp -r "$S/include/openssl" "$W/overlay/include/"
{
  echo "OpenSSL $openssl_version (Debian source package, Debian's patches)"
  echo "QtNetwork from qtbase-opensource-src $qtbase_version (Debian's patches, and" \
    "tools/windows-toolchain/qtnetwork-no-driveless-ca-folders.patch)"
} >"$W/overlay/TLS-VERSIONS.txt"
tar -C "$W/overlay" --owner=0 --group=0 --sort=name --mtime=@0 -cJf "$out" .
sha256sum "$out" | sed "s#  .*#  $(basename "$out")#" >"$out.sha256"
log "done: $out ($(cut -d' ' -f1 "$out.sha256"))"
