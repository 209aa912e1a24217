#!/bin/sh
# Runs one test program with its own HOME and XDG folders, so that no test
# reads or writes the real user's settings, store, logos or autostart entry.
set -eu
root=$(mktemp -d "${TMPDIR:-/tmp}/perlane-test.XXXXXX")
trap 'rm -rf "$root"' EXIT INT TERM
mkdir -p "$root/home" "$root/config" "$root/data" "$root/cache" "$root/runtime" "$root/tmp"
chmod 700 "$root/runtime"
export HOME="$root/home"
export XDG_CONFIG_HOME="$root/config"
export XDG_DATA_HOME="$root/data"
export XDG_CACHE_HOME="$root/cache"
export XDG_RUNTIME_DIR="$root/runtime"
export XDG_DATA_DIRS="$root/data-dirs"
export XDG_CONFIG_DIRS="$root/config-dirs"
export PERLANE_TEST_ROOT="$root"
# A closed loopback port: a test never reaches past this machine.
export VORMELPERLANE_API_URL="${PERLANE_TEST_API_URL:-http://127.0.0.1:9}"
"$@"
