#!/bin/sh
# Qt 5.15.8 asks OpenSSL for two functions that OpenSSL 3 renamed
# (SSL_get_peer_certificate, EVP_PKEY_base_id); without them every TLS
# handshake fails. This makes two forwarding DLLs under OpenSSL's own names
# that pass every export on to the real DLLs (shipped renamed beside them)
# and answer the two old names with their new ones.
# Usage: openssl-compat.sh <Qt for Windows root> <output folder>
set -eu
qt=$1
out=$2
mkdir -p "$out"

# make_forwarder <name> <real name> <old=new ...>
make_forwarder() {
  name=$1
  real=$2
  shift 2
  cp "$qt/bin/$name.dll" "$out/$real.dll"
  {
    echo "LIBRARY $name.dll"
    echo "EXPORTS"
    x86_64-w64-mingw32-objdump -p "$qt/bin/$name.dll" |
      sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/s/^[[:space:]]*\[ *[0-9]*\] //p' |
      while read -r symbol; do echo "  $symbol = $real.$symbol"; done
    for alias in "$@"; do echo "  ${alias%%=*} = $real.${alias#*=}"; done
  } >"$out/$name.def"
  printf 'int DllMain(void *m, unsigned r, void *p) { (void)m; (void)r; (void)p; return 1; }\n' \
    >"$out/$name-entry.c"
  x86_64-w64-mingw32-gcc-posix -shared -nostdlib -Wl,--entry=DllMain -o "$out/$name.dll" \
    "$out/$name-entry.c" "$out/$name.def"
  rm -f "$out/$name-entry.c" "$out/$name.def"
}

make_forwarder libcrypto-3-x64 libcrypto-3-openssl-x64 EVP_PKEY_base_id=EVP_PKEY_get_base_id
make_forwarder libssl-3-x64 libssl-3-openssl-x64 SSL_get_peer_certificate=SSL_get1_peer_certificate
