#!/usr/bin/env bash
# Checks that the project links its own nng and no other:
#
# 1. a configure whose PELLANDRA_NNG_ROOT holds no nng build stops, and says
#    how to build ours, although the system may have a libnng of its own;
# 2. the library of the given build folder needs and loads no libnng, exports
#    exactly the public header's functions, and shows none of nng's symbols;
# 3. a second run of scripts/build-nng.sh with the same patches and options
#    builds nothing;
# 4. its deb-src entries are derived alike from one-line and deb822 apt sources.
#
#   scripts/check-nng.sh [BUILD_FOLDER]     (default: build)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
source "$repo/scripts/lib/checks.sh"
build_dir=${1:-$repo/build}
library=$build_dir/libPellandraIPC.so
work=$(mktemp -d "${TMPDIR:-/tmp}/pellandra-check-nng.XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/empty"
if cmake -S "$repo" -B "$work/build" -DPELLANDRA_NNG_ROOT="$work/empty" \
    -DPELLANDRA_BUILD_TESTS=OFF -DPELLANDRA_BUILD_BENCHMARKS=OFF -DPELLANDRA_BUILD_TOOLS=OFF \
    >"$work/configure.log" 2>&1; then
    fail "a configure without our nng build went on: $(tail -n 20 "$work/configure.log")"
fi
grep -q 'scripts/build-nng.sh' "$work/configure.log" ||
    fail "the configure stopped without saying how to build nng: $(tail -n 20 "$work/configure.log")"
echo "ok: a configure without our nng build stops"

[ -f "$library" ] || fail "no $library: build it first"
check_library_exports "$library" "$build_dir/PellandraIPC.exports"
echo "ok: $(basename "$library") loads no libnng and exports only PellandraMessage_*"

bash "$repo/scripts/build-nng.sh" >"$work/again.log" 2>&1 || fail "build-nng.sh failed: $(cat "$work/again.log")"
grep -q 'up to date' "$work/again.log" || fail "a second nng build was not taken from the cache: $(cat "$work/again.log")"
echo "ok: a second nng build is taken from the cache"

sources=$work/apt
mkdir -p "$sources/sources.list.d"
printf '%s\n' 'deb http://one.example/debian bookworm main # comment' '# deb http://off.example x main' \
    'deb [signed-by=/k.gpg] http://two.example/debian-security bookworm-security main' >"$sources/sources.list"
printf '%s\n' 'Types: deb' 'URIs: http://three.example/debian' 'Suites: bookworm bookworm-updates' \
    'Components: main' 'Signed-By: /k.gpg' '' 'Types: deb' 'URIs: http://off.example' 'Suites: x' \
    'Components: main' 'Enabled: no' >"$sources/sources.list.d/debian.sources"
expected='deb-src [signed-by=/k.gpg] http://three.example/debian bookworm main
deb-src [signed-by=/k.gpg] http://three.example/debian bookworm-updates main
deb-src [signed-by=/k.gpg] http://two.example/debian-security bookworm-security main
deb-src http://one.example/debian bookworm main'
derived=$(PELLANDRA_APT_ETC=$sources bash "$repo/scripts/build-nng.sh" --print-sources)
[ "$derived" = "$expected" ] || fail "deb-src entries derived: $derived"
echo "ok: deb-src entries derived from one-line and deb822 sources"
