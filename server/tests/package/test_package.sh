#!/bin/sh
# Builds the Debian package perlane-server, checks it with lintian (errors
# fail), checks its files and its systemd unit, and starts the unpacked
# program on its packaged seed.
# Usage: test_package.sh <build-server folder>
set -eu
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/perlane-server-package.XXXXXX")
trap 'kill "$server" 2>/dev/null || true; rm -rf "$work"' EXIT INT TERM
server=""
fail() { echo "FAIL: $*"; exit 1; }

(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls -t "$build"/perlane-server_*_amd64.deb | head -n 1)
root="$work/root"
dpkg-deb -x "$deb" "$root"

lintian_status=0
lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || lintian_status=$?
cat "$work/lintian.log"
[ "$lintian_status" -eq 0 ] || fail "lintian reports errors"

for f in usr/bin/perlane-server usr/share/perlane-server/mutuelles.tsv \
         usr/share/perlane-server/nginx/perlane-server.conf \
         lib/systemd/system/perlane-server.service etc/default/perlane-server \
         usr/share/doc/perlane-server/copyright usr/share/doc/perlane-server/changelog.gz \
         usr/share/man/man8/perlane-server.8.gz usr/share/perlane-server/page/index.html \
         usr/share/perlane-server/page/main.js usr/share/perlane-server/page/logic.js \
         usr/share/perlane-server/page/img/yes.png; do
  [ -e "$root/$f" ] || fail "missing $f"
done
dpkg-deb -e "$deb" "$work/control"
grep -qx /etc/default/perlane-server "$work/control/conffiles" || fail "options file is no conffile"
grep -q "adduser --system" "$work/control/postinst" || fail "postinst makes no system user"

unit="$root/lib/systemd/system/perlane-server.service"
for setting in "User=perlane-server" "ProtectSystem=strict" "PrivateTmp=yes" "NoNewPrivileges=yes"; do
  grep -qx "$setting" "$unit" || fail "the unit lacks $setting"
done
if command -v systemd-analyze >/dev/null; then
  # Checked as a copy whose program path points into the unpacked root.
  sed "s|/usr/bin/perlane-server|$root/usr/bin/perlane-server|" "$unit" >"$work/perlane-server.service"
  systemd-analyze verify "$work/perlane-server.service" 2>"$work/verify.log" || true
  if grep -v -e "Failed to create" -e "not found" -e "lacks both" "$work/verify.log" | grep -qi "error\|unknown"; then
    cat "$work/verify.log"
    fail "systemd-analyze finds faults in the unit"
  fi
fi

# Every dependency names an installed package.
dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/(.*)//; s/ //g; s/|.*//' | while read -r dep; do
  [ -z "$dep" ] && continue
  dpkg-query -W -f='${Status}' "$dep" 2>/dev/null | grep -q 'install ok installed' \
    || fail "dependency $dep is not an installed package"
done

"$root/usr/bin/perlane-server" serve --data "$work/data" --port 0 --management-port 0 \
  --seed "$root/usr/share/perlane-server/mutuelles.tsv" \
  --page-dir "$root/usr/share/perlane-server/page" >"$work/out" 2>"$work/err" &
server=$!
for _ in $(seq 1 100); do
  grep -q "^management listening on" "$work/out" && break
  sleep 0.1
done
port=$(sed -n 's/^listening on //p' "$work/out")
[ -n "$port" ] || { cat "$work/err"; fail "the packaged program did not start"; }
python3 - "$port" <<'PY' || fail "the packaged program does not serve the seed"
import json, sys, urllib.request
answer = json.load(urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[1]}/m/vormelperlane"))
assert answer["result"]["data_version"] == 21 and len(answer["result"]["data"]) == 682
PY
management=$(sed -n 's/^management listening on //p' "$work/out")
python3 - "$management" <<'PY' || fail "the packaged program does not serve its page, its modules and Debian's Chart.js"
import re, sys, urllib.request
base = f"http://127.0.0.1:{sys.argv[1]}"
page = urllib.request.urlopen(base + "/").read().decode()
chart = re.search(r'src="(/static/chart\.[0-9a-f]+\.js)"', page).group(1)
assert b"Chart" in urllib.request.urlopen(base + chart).read()
main = re.search(r'type="module" src="(/static/main\.[0-9a-f]+\.js)"', page).group(1)
imports = re.findall(r'from "(/static/[a-z]+\.[0-9a-f]+\.js)"', urllib.request.urlopen(base + main).read().decode())
assert imports and all(urllib.request.urlopen(base + i).status == 200 for i in imports)
PY
echo "package: all checks passed"
