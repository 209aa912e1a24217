#!/bin/sh
# Builds the Debian package, unpacks it into a throwaway root, checks its files
# and metadata, and starts the unpacked program: it must reach its first frame
# with all of its QML modules, and its autostart entry must name it.
# Usage: test_package.sh <build folder>   (HOME and XDG_* isolated by isolate.sh)
set -eu
build=$1
root="$PERLANE_TEST_ROOT/root"
fail() { echo "FAIL: $*"; exit 1; }

(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls -t "$build"/vormelperlane_*_amd64.deb | head -n 1)
dpkg-deb -x "$deb" "$root"

# Debian's own checks: any error fails the test.
lintian_status=0
lintian --fail-on error --tag-display-limit 0 "$deb" >"$PERLANE_TEST_ROOT/lintian.log" 2>&1 \
  || lintian_status=$?
grep -v "root privileges" "$PERLANE_TEST_ROOT/lintian.log" || true
[ "$lintian_status" -eq 0 ] || fail "lintian reports errors"

for f in usr/bin/VormelPerlane usr/share/applications/vormelperlane.desktop \
         usr/share/metainfo/fr.vormelperlane.VormelPerlane.metainfo.xml \
         usr/share/icons/hicolor/scalable/apps/vormelperlane.svg \
         usr/share/doc/vormelperlane/copyright usr/share/doc/vormelperlane/changelog.gz \
         usr/share/man/man1/VormelPerlane.1.gz; do
  [ -e "$root/$f" ] || fail "missing $f"
done
for size in 16 22 24 32 48 64 128 256; do
  identify -format '%wx%h' "$root/usr/share/icons/hicolor/${size}x${size}/apps/vormelperlane.png" \
    | grep -qx "${size}x${size}" || fail "icon ${size}x${size} has the wrong size"
done
desktop-file-validate "$root/usr/share/applications/vormelperlane.desktop"
appstreamcli validate --no-net "$root/usr/share/metainfo/fr.vormelperlane.VormelPerlane.metainfo.xml" >/dev/null
grep -q '^Comment=Voir si une mutuelle' "$root/usr/share/applications/vormelperlane.desktop" \
  || fail "the launcher has no French comment"

# Every dependency names a real package, present here.
dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/(.*)//; s/ //g' | while read -r dep; do
  dpkg-query -W -f='${Status}' "$dep" 2>/dev/null | grep -q 'install ok installed' \
    || fail "dependency $dep is not an installed package"
done

log="$PERLANE_TEST_ROOT/run.log"
QT_LOGGING_RULES="perlane.startup.debug=true" "$root/usr/bin/VormelPerlane" >"$log" 2>&1 &
app=$!
for _ in $(seq 1 200); do
  grep -q "First frame shown" "$log" && break
  sleep 0.1
done
kill "$app" 2>/dev/null || true
wait "$app" 2>/dev/null || true
grep -q "First frame shown" "$log" || { cat "$log"; fail "the installed program showed no frame"; }
if grep -E "is not installed|module .* not|Scene failed to load|QQmlApplicationEngine failed" "$log"; then
  fail "the installed program misses QML modules"
fi
entry="$XDG_CONFIG_HOME/autostart/VormelPerlane.desktop"
grep -q "^Exec=\"$root/usr/bin/VormelPerlane\" startup\$" "$entry" \
  || fail "the autostart entry does not name the installed program"
# Once the program is removed, the session skips the entry.
grep -q "^TryExec=$root/usr/bin/VormelPerlane\$" "$entry" \
  || fail "the autostart entry does not try the installed program"
desktop-file-validate "$entry"
echo "package: all checks passed"
