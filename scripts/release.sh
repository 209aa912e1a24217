#!/bin/sh
# Signs a release of the Windows widget on the vendor's signing machine, with
# OpenSSL's own command line (Ed25519). The private key never leaves that
# machine: neither the repository nor the server ever holds it.
#
#   scripts/release.sh keygen KEY.pem
#       makes a new signing key (mode 0600) and prints its public key
#   scripts/release.sh public KEY.pem
#       prints the public key (PEM) of a signing key: what the widget's build
#       (-DVORMELPERLANE_UPDATE_KEYS=FILE) and the server (--update-keys FILE) trust
#   scripts/release.sh sign KEY.pem SETUP.exe VERSION "NOTE" [DAYS] [CHANNEL]
#       writes SETUP.exe.release: the manifest (product, channel, version,
#       installer, size, sha256, min_windows, note, signed_at, expires) and its
#       signature; DAYS (default 90) until it expires, CHANNEL default "stable"
#   scripts/release.sh verify PUBLIC.pem SETUP.exe.release
#       checks a signed release against a public key
set -eu

usage() {
  sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

need() {
  command -v "$1" >/dev/null 2>&1 || {
    echo "Missing $1 (apt-get install $2)" >&2
    exit 1
  }
}

need openssl openssl
need python3 python3

keygen() {
  [ ! -e "$1" ] || {
    echo "$1 exists: a key is never overwritten" >&2
    exit 1
  }
  (umask 077 && openssl genpkey -algorithm ed25519 -out "$1")
  openssl pkey -in "$1" -pubout
}

# The manifest's bytes: compact JSON with sorted keys, so that nothing between
# signing and checking has a reason to write it differently.
manifest() { # SETUP VERSION NOTE DAYS CHANNEL
  python3 - "$@" <<'PYTHON'
import datetime, hashlib, json, os, re, sys
setup, version, note, days, channel = sys.argv[1:6]
if not re.fullmatch(r"\d{1,5}(\.\d{1,5}){3}", version):
    sys.exit(f"version {version!r}: four numbers such as 2.1.0.1")
if not note.strip():
    sys.exit("the note for the team is empty")
if not re.fullmatch(r"[a-z][a-z0-9-]{0,31}", channel):
    sys.exit(f"channel {channel!r}: lower-case letters, digits and dashes")
digest = hashlib.sha256()
with open(setup, "rb") as installer:
    for block in iter(lambda: installer.read(1 << 20), b""):
        digest.update(block)
now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
fields = {
    "product": "vormelperlane",
    "channel": channel,
    "version": version,
    "installer": os.path.basename(setup),
    "size": os.path.getsize(setup),
    "sha256": digest.hexdigest(),
    "min_windows": "10.0",
    "note": note,
    "signed_at": now.strftime("%Y-%m-%dT%H:%M:%SZ"),
    "expires": (now + datetime.timedelta(days=int(days))).strftime("%Y-%m-%dT%H:%M:%SZ"),
}
sys.stdout.write(json.dumps(fields, sort_keys=True, separators=(",", ":"), ensure_ascii=False))
PYTHON
}

sign() { # KEY SETUP VERSION NOTE [DAYS] [CHANNEL]
  key=$1 setup=$2
  [ -f "$key" ] && [ -f "$setup" ] || usage
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT INT TERM
  manifest "$setup" "$3" "$4" "${5:-90}" "${6:-stable}" >"$work/manifest.json"
  openssl pkeyutl -sign -inkey "$key" -rawin -in "$work/manifest.json" -out "$work/signature"
  python3 - "$work/manifest.json" "$work/signature" >"$setup.release" <<'PYTHON'
import base64, json, sys
manifest = open(sys.argv[1], encoding="utf-8").read()
signature = base64.b64encode(open(sys.argv[2], "rb").read()).decode("ascii")
json.dump({"manifest": manifest, "signature": signature}, sys.stdout, ensure_ascii=False)
sys.stdout.write("\n")
PYTHON
  echo "Signed: $setup.release"
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["manifest"])' "$setup.release"
}

verify() { # PUBLIC RELEASE
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT INT TERM
  python3 - "$2" "$work" <<'PYTHON'
import base64, json, sys
release = json.load(open(sys.argv[1], encoding="utf-8"))
open(sys.argv[2] + "/manifest.json", "wb").write(release["manifest"].encode("utf-8"))
open(sys.argv[2] + "/signature", "wb").write(base64.b64decode(release["signature"]))
PYTHON
  openssl pkeyutl -verify -pubin -inkey "$1" -rawin -in "$work/manifest.json" \
    -sigfile "$work/signature"
}

[ $# -ge 1 ] || usage
command=$1
shift
case "$command" in
  keygen) [ $# -eq 1 ] || usage; keygen "$1" ;;
  public) [ $# -eq 1 ] || usage; openssl pkey -in "$1" -pubout ;;
  sign) [ $# -ge 4 ] && [ $# -le 6 ] || usage; sign "$@" ;;
  verify) [ $# -eq 2 ] || usage; verify "$@" ;;
  *) usage ;;
esac
