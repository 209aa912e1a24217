#!/bin/sh
# Lays out the Windows program folder (the program, the Qt DLLs, plugins and
# QML modules it loads, the OpenSSL DLLs, the MinGW run-time DLLs) and makes
# the per-user installer (NSIS) and the portable zip from it. With
# PERLANE_SIGN_PKCS12 set (see sign.sh), every program and DLL it ships, the
# installer and the uninstaller are signed (Authenticode).
# Usage: make-package.sh <build-windows folder> <Qt for Windows root> [output folder]
# Result: <output>/VormelPerlane/, <output>/VormelPerlane-<version>-setup.exe,
#         <output>/VormelPerlane-<version>-portable.zip (output: the build folder)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
qt=$2
out=$(mkdir -p "${3:-$1}" && cd "${3:-$1}" && pwd)
version=$(sed -n 's/^VORMELPERLANE_VERSION:STRING=//p' "$build/CMakeCache.txt")
objdump=x86_64-w64-mingw32-objdump
stage=$out/VormelPerlane
mingw_runtime=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-libgcc-file-name)")

rm -rf "$stage"
mkdir -p "$stage"
cp "$build/VormelPerlane.exe" "$stage/"

# Plugins and QML modules that the program loads: the Windows platform, the
# SQLite driver of the store, JPEG, GIF and ICO pictures (card, logos: the widget
# reads the same formats as on Linux), the native widget style of the menus and
# dialogs; the modules that the scenes import and theirs.
for plugin in platforms/qwindows.dll sqldrivers/qsqlite.dll imageformats/qjpeg.dll \
  imageformats/qgif.dll imageformats/qico.dll styles/qwindowsvistastyle.dll; do
  mkdir -p "$stage/plugins/$(dirname "$plugin")"
  cp "$qt/plugins/$plugin" "$stage/plugins/$plugin"
done
for module in QtQml QtQml/Models.2 QtQuick.2 QtQuick/Window.2 QtQuick/Layouts \
  QtQuick/LocalStorage QtQuick/Controls; do
  mkdir -p "$stage/qml/$module"
  (cd "$qt/qml/$module" && find . -maxdepth 1 -type f ! -name '*.qmltypes' \
    -exec cp {} "$stage/qml/$module/" \;)
done
# Quick Controls 1: the private parts and the Base and Desktop styles, not the
# Flat style (it needs Quick Extras).
cp -r "$qt/qml/QtQuick/Controls/Private" "$stage/qml/QtQuick/Controls/"
mkdir -p "$stage/qml/QtQuick/Controls/Styles"
cp "$qt/qml/QtQuick/Controls/Styles/qmldir" "$stage/qml/QtQuick/Controls/Styles/"
cp -r "$qt/qml/QtQuick/Controls/Styles/Base" "$qt/qml/QtQuick/Controls/Styles/Desktop" \
  "$stage/qml/QtQuick/Controls/Styles/"

# OpenSSL: the program links libcrypto (the update channel's signatures), and
# Qt loads both at the first HTTPS request.
cp "$qt/bin/libssl-3-x64.dll" "$qt/bin/libcrypto-3-x64.dll" "$stage/"

# The DLLs that the program and every shipped DLL link to, from Qt's bin
# folder or the MinGW run time; system DLLs are not shipped.
copy_dependencies() {
  changed=1
  while [ "$changed" = 1 ]; do
    changed=0
    for dll in $(find "$stage" -name '*.dll' -o -name '*.exe' | while read -r f; do
      "$objdump" -p "$f" | sed -n 's/^[[:space:]]*DLL Name: //p'
    done | sort -u); do
      [ -f "$stage/$dll" ] && continue
      for dir in "$qt/bin" "$mingw_runtime" /usr/x86_64-w64-mingw32/lib; do
        if [ -f "$dir/$dll" ]; then
          cp "$dir/$dll" "$stage/"
          changed=1
          break
        fi
      done
    done
  done
}
copy_dependencies

# Plugins and QML modules beside the program, never from the build machine's paths.
printf '[Paths]\nPrefix = .\nPlugins = plugins\nQml2Imports = qml\n' >"$stage/qt.conf"
# The MinGW and OpenSSL DLLs come with their debugging symbols.
x86_64-w64-mingw32-strip --strip-unneeded "$stage/VormelPerlane.exe" "$stage"/lib*.dll

signing=
if [ -n "${PERLANE_SIGN_PKCS12:-}" ]; then
  find "$stage" -type f \( -name '*.exe' -o -name '*.dll' \) -exec "$here/sign.sh" {} +
  signing=-DSIGN="$here/sign.sh"
else
  echo "Unsigned build: set PERLANE_SIGN_PKCS12 (and PERLANE_SIGN_PASSWORD_FILE, PERLANE_SIGN_TIMESTAMP) to sign it"
fi

# The uninstaller removes exactly the files it installed, deepest first.
list=$out/installed-files.nsh
(
  cd "$stage"
  find . -type f | sed 's|^\./||; s|/|\\|g; s|^|  Delete "$INSTDIR\\|; s|$|"|'
  find . -mindepth 1 -type d | sort -r | sed 's|^\./||; s|/|\\|g; s|^|  RMDir "$INSTDIR\\|; s|$|"|'
) >"$list"

setup=$out/VormelPerlane-$version-setup.exe
makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$version" -DSOURCE="$stage" -DFILELIST="$list" \
  -DICON="$here/VormelPerlane.ico" -DOUTFILE="$setup" $signing "$here/installer.nsi"

zipfile=$out/VormelPerlane-$version-portable.zip
rm -f "$zipfile"
(cd "$out" && zip -qr -X "$zipfile" VormelPerlane)
echo "Windows installer: $setup"
echo "Portable zip: $zipfile"
