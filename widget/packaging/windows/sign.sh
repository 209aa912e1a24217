#!/bin/sh
# Signs Windows programs and DLLs in place (Authenticode, osslsigncode) with
# the PKCS#12 certificate named by PERLANE_SIGN_PKCS12; its password, if any,
# is read from the file PERLANE_SIGN_PASSWORD_FILE (never from the command
# line, which other users can see), and PERLANE_SIGN_TIMESTAMP names an
# RFC 3161 time-stamp server. Without PERLANE_SIGN_PKCS12 it does nothing.
# Usage: sign.sh FILE...
set -eu
[ -n "${PERLANE_SIGN_PKCS12:-}" ] || exit 0
for file in "$@"; do
  set -- -pkcs12 "$PERLANE_SIGN_PKCS12" -h sha256 -n "Vormel Perlane"
  [ -z "${PERLANE_SIGN_PASSWORD_FILE:-}" ] || set -- "$@" -readpass "$PERLANE_SIGN_PASSWORD_FILE"
  [ -z "${PERLANE_SIGN_TIMESTAMP:-}" ] || set -- "$@" -ts "$PERLANE_SIGN_TIMESTAMP"
  osslsigncode sign "$@" -in "$file" -out "$file.signed" >/dev/null
  mv "$file.signed" "$file"
done
