#!/usr/bin/env bash
# Builds the library and the pellandra command of an earlier commit of this
# repository, taken from the repository's own history, for the tests that run
# the current build against an earlier one (tests/interop_test.cpp):
#
#   scripts/build-earlier.sh --commit REV --into DIR --nng-root DIR
#                            [--toolchain FILE --windows-prefix DIR]
#
#   --commit REV          the commit to build; it must be in this clone's
#                         history (a shallow clone may lack it: then the script
#                         fails and says so)
#   --into DIR            where the build goes: DIR/source (the commit's tree),
#                         DIR/build, and DIR/bin with the command (and, for
#                         Windows, PellandraIPC.dll beside it)
#   --nng-root DIR        the install of the project's own nng to link
#                         (scripts/build-nng.sh); the earlier sources use the
#                         same nanomsg API
#   --toolchain FILE      a cross build with this toolchain file; a relative
#                         path names the commit's own (cmake/mingw-w64-x86_64.cmake),
#                         an absolute one this tree's (for a file the commit lacks)
#   --windows-prefix DIR  for the cross build: the Windows builds of mbed TLS and
#                         the CLI11 headers (build-windows/deps/prefix, which
#                         scripts/build-windows.sh makes)
#
# No network is needed. A build whose inputs are unchanged (the commit, this
# script, the nng build's stamp, the toolchain and compilers, the Windows
# prefix's stamp) is not done again: DIR holds a stamp of them, written last.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
source "$repo/scripts/lib/checks.sh"

commit=
into=
nng_root=
toolchain=
windows_prefix=

usage() {
    sed -n '2,27p' "$0" | sed 's/^# \{0,1\}//'
}

while [ "$#" -gt 0 ]; do
    case "$1" in
    --commit) commit=$2; shift 2 ;;
    --into) into=$2; shift 2 ;;
    --nng-root) nng_root=$2; shift 2 ;;
    --toolchain) toolchain=$2; shift 2 ;;
    --windows-prefix) windows_prefix=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *)
        echo "build-earlier: unknown option $1 (try --help)" >&2
        exit 2
        ;;
    esac
done

say() { echo "build-earlier: $*"; }
fail() {
    echo "build-earlier: FAIL: $*" >&2
    exit 1
}

[ -n "$commit" ] || fail "no --commit given"
[ -n "$into" ] || fail "no --into given"
[ -n "$nng_root" ] || fail "no --nng-root given"
if [ -n "$toolchain" ] && [ -z "$windows_prefix" ]; then
    fail "a --toolchain build needs --windows-prefix"
fi
[ -f "$nng_root/.pellandra-nng-stamp" ] ||
    fail "$nng_root holds no nng build of scripts/build-nng.sh"

hash=$(git -C "$repo" rev-parse --verify --quiet "$commit^{commit}") ||
    fail "commit $commit is not in this clone's history (a shallow clone?): the tests against the" \
        "earlier build build it from there; fetch the whole history (git fetch --unshallow)"

# What the build depends on besides the commit.
compilers=(c++ cc)
if [ -n "$toolchain" ]; then
    # The compilers of the toolchain file's architecture: cmake/mingw-w64-ARCH.cmake.
    architecture=$(basename "$toolchain" .cmake)
    architecture=${architecture#mingw-w64-}
    compilers=("$architecture-w64-mingw32-g++-posix" "$architecture-w64-mingw32-gcc-posix")
fi
stamp_text() {
    echo "$hash" "$toolchain"
    case "$toolchain" in
    /*) toolchain_digest "$toolchain" ;;
    esac
    sha256sum "$0" | awk '{ print $1 }'
    cat "$nng_root/.pellandra-nng-stamp"
    local program version
    for program in "${compilers[@]}" cmake; do
        version=$("$program" --version 2>&1) || version="no $program"
        echo "${version%%$'\n'*}"
    done
    if [ -n "$windows_prefix" ]; then
        cat "$windows_prefix/.inputs" 2>/dev/null || echo "no Windows prefix stamp"
    else
        dpkg-query -W -f='${Version}\n' libmbedtls-dev libcli11-dev 2>/dev/null || true
    fi
}
stamp=$(stamp_text | sha256sum | awk '{ print $1 }')

program=pellandra
[ -z "$toolchain" ] || program=pellandra.exe

mkdir -p "$(dirname "$into")"
# One build at a time into a folder; a run that waited finds the work done.
exec 9>"$into.lock"
flock 9

stamp_file=$into/.pellandra-earlier-stamp
if [ -f "$stamp_file" ] && [ "$(cat "$stamp_file")" = "$stamp" ] && [ -x "$into/bin/$program" ]; then
    say "commit ${hash:0:12} is up to date in $into"
    exit 0
fi

started=$(date +%s)
say "building commit ${hash:0:12} into $into"
rm -rf "$into"
mkdir -p "$into/source" "$into/bin"
git -C "$repo" archive --format=tar "$hash" | tar -x -C "$into/source" ||
    fail "cannot unpack commit $hash"

options=(
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
    -DPELLANDRA_BUILD_TESTS=OFF
    -DPELLANDRA_BUILD_BENCHMARKS=OFF
    -DPELLANDRA_BUILD_FUZZERS=OFF
    -DPELLANDRA_BUILD_TOOLS=ON
    "-DPELLANDRA_NNG_ROOT=$nng_root"
)
if [ -n "$toolchain" ]; then
    case "$toolchain" in
    /*) toolchain_file=$toolchain ;;
    *) toolchain_file=$into/source/$toolchain ;;
    esac
    [ -f "$toolchain_file" ] || fail "no toolchain file $toolchain in commit ${hash:0:12}"
    options+=("-DCMAKE_TOOLCHAIN_FILE=$toolchain_file"
        "-DPELLANDRA_WINDOWS_PREFIX=$windows_prefix" "-DCMAKE_PREFIX_PATH=$windows_prefix")
fi

# The build takes nothing from the caller's build: not its compilers or flags,
# nor the job server of a make that runs this script.
clean_environment=(env -u CC -u CXX -u CFLAGS -u CXXFLAGS -u LDFLAGS -u CPPFLAGS
    -u MAKEFLAGS -u MFLAGS -u MAKELEVEL -u CMAKE_GENERATOR -u CMAKE_BUILD_PARALLEL_LEVEL)
jobs=$(nproc 2>/dev/null || echo 2)
"${clean_environment[@]}" cmake -S "$into/source" -B "$into/build" "${options[@]}" \
    >"$into/configure.log" 2>&1 || fail "configure failed: $(tail -n 30 "$into/configure.log")"
"${clean_environment[@]}" cmake --build "$into/build" -j "$jobs" --target pellandra \
    >"$into/build.log" 2>&1 || fail "build failed: $(tail -n 30 "$into/build.log")"

cp "$into/build/tools/pellandra/$program" "$into/bin/" || fail "the build made no $program"
if [ -n "$toolchain" ]; then
    # A host of the DLL finds it in its own folder.
    cp "$into/build/PellandraIPC.dll" "$into/bin/" || fail "the build made no PellandraIPC.dll"
fi
echo "$stamp" >"$stamp_file"
say "built commit ${hash:0:12} in $(($(date +%s) - started)) s"
