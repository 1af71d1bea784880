#!/usr/bin/env bash
# Builds the project's own nng: Debian's source of nng 1.5.2-2, unpacked as
# Debian does (its own patches applied), with our patches from patches/nng/ on
# top, as a static, position-independent library without its tests, tools and
# TLS. Every build tree of the project (build, build-asan, build-tsan,
# build-bench, the fuzz builds) links this one install.
#
#   scripts/build-nng.sh [--prefix DIR] [--build-dir DIR] [--toolchain FILE]
#                        [--extra-patches DIR] [--cmake-option -DNAME=VALUE]...
#                        [--taskq-threads N] [--expire-threads N] [--resolver-threads N]
#                        [--completion-threads N]
#
#   --prefix DIR         where nng is installed (default: .deps/nng/install)
#   --build-dir DIR      where the patched tree and its build go
#                        (default: .deps/nng/build, or DIR.build next to a --prefix)
#   --toolchain FILE     a CMAKE_TOOLCHAIN_FILE, for a cross build
#   --extra-patches DIR  more patches (*.patch, in name order) applied after ours
#   --cmake-option OPT   one more option for nng's configure (may be repeated)
#   --taskq-threads N    threads of nng's task queue (default 2)
#   --expire-threads N   threads that expire nng's timeouts (default 1)
#   --resolver-threads N threads of nng's name resolver (default 1)
#   --completion-threads N  threads on nng's I/O completion port, on Windows
#                        (default 2; needs patches/nng-windows/)
#   --print-sources      print the deb-src entries it would use, and stop
#                        (from $PELLANDRA_APT_ETC, default /etc/apt)
#
# The source is fetched once into .deps/nng/source and shared by every build,
# through an apt configuration of its own under .deps/nng/apt (deb-src entries
# derived from the machine's apt sources); nothing in /etc changes, and it runs
# as root and as an ordinary user. A build whose patches, options and this
# script are unchanged is not done again: the install holds a stamp of them.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
source "$repo/scripts/lib/checks.sh"
deps=$repo/.deps/nng
nng_version=1.5.2-2
nng_upstream=1.5.2

prefix=$deps/install
build_dir=
toolchain=
extra_patches=
cmake_options=()
print_sources=0
# The thread counts of nng's task queue, timeout expiry and name resolver,
# chosen by the end-to-end benchmark (README, "The transport"). nng's own
# defaults are two task threads per core (at most 16), one expiry thread per
# core and four resolver threads, in every process that uses it. On Windows
# the threads of the completion port run the transfers' callbacks, the work
# of POSIX's one poller thread and the task queue: nng starts two per core
# (30 on 15 cores), and as many as the task queue has are enough.
taskq_threads=2
expire_threads=1
resolver_threads=1
completion_threads=2

usage() {
    sed -n '2,32p' "$0" | sed 's/^# \{0,1\}//'
}

while [ "$#" -gt 0 ]; do
    case "$1" in
    --prefix) prefix=$2; shift 2 ;;
    --build-dir) build_dir=$2; shift 2 ;;
    --toolchain) toolchain=$2; shift 2 ;;
    --extra-patches) extra_patches=$2; shift 2 ;;
    --cmake-option) cmake_options+=("$2"); shift 2 ;;
    --taskq-threads) taskq_threads=$2; shift 2 ;;
    --expire-threads) expire_threads=$2; shift 2 ;;
    --resolver-threads) resolver_threads=$2; shift 2 ;;
    --completion-threads) completion_threads=$2; shift 2 ;;
    --print-sources) print_sources=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *)
        echo "build-nng: unknown option $1 (try --help)" >&2
        exit 2
        ;;
    esac
done

absolute() {
    case "$1" in
    /*) printf '%s\n' "$1" ;;
    *) printf '%s\n' "$PWD/$1" ;;
    esac
}
prefix=$(absolute "$prefix")
if [ -z "$build_dir" ]; then
    if [ "$prefix" = "$deps/install" ]; then
        build_dir=$deps/build
    else
        build_dir=$prefix.build
    fi
fi
build_dir=$(absolute "$build_dir")
[ -z "$toolchain" ] || toolchain=$(absolute "$toolchain")
[ -z "$extra_patches" ] || extra_patches=$(absolute "$extra_patches")

say() { echo "build-nng: $*"; }
fail() {
    echo "build-nng: FAIL: $*" >&2
    exit 1
}

# The patches of this build, in the order they are applied.
patch_files=()
for patch in "$repo"/patches/nng/*.patch; do
    [ -e "$patch" ] && patch_files+=("$patch")
done
if [ -n "$extra_patches" ]; then
    [ -d "$extra_patches" ] || fail "--extra-patches $extra_patches is not a folder"
    for patch in "$extra_patches"/*.patch; do
        [ -e "$patch" ] && patch_files+=("$patch")
    done
fi

for count in "$taskq_threads" "$expire_threads" "$resolver_threads" "$completion_threads"; do
    case "$count" in
    '' | *[!0-9]* | 0) fail "a thread count must be a whole number of 1 or more, not '$count'" ;;
    esac
done

# What the build turns off, and the thread counts. The expiry threads and
# the completion port's (a Windows patch of ours reads NNG_WIN_IO_THREADS;
# other systems ignore it) have no option of their own in nng's build: they
# are compile flags.
nng_options=(
    -DCMAKE_BUILD_TYPE=Release
    -DBUILD_SHARED_LIBS=OFF
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON
    -DNNG_TESTS=OFF
    -DNNG_TOOLS=OFF
    -DNNG_ENABLE_NNGCAT=OFF
    -DNNG_ENABLE_TLS=OFF
    "-DNNG_NUM_TASKQ_THREADS=$taskq_threads"
    "-DNNG_MAX_TASKQ_THREADS=$taskq_threads"
    "-DNNG_RESOLV_CONCURRENCY=$resolver_threads"
)
nng_cflags="-DNNG_EXPIRE_THREADS=$expire_threads -DNNG_WIN_IO_THREADS=$completion_threads"

[ -z "$toolchain" ] || nng_options+=("-DCMAKE_TOOLCHAIN_FILE=$toolchain")
nng_options+=("${cmake_options[@]}")

# The stamp: this script, the patches and the options.
stamp_text() {
    sha256sum "$0" "${patch_files[@]}" | awk '{ print $1 }'
    printf '%s\n' "$nng_version" "${nng_options[@]}" "$nng_cflags" "${CFLAGS:-}"
    [ -z "$toolchain" ] || toolchain_digest "$toolchain"
}
stamp=$(stamp_text | sha256sum | awk '{ print $1 }')
# ---------------------------------------------------------------------------
# The source, fetched once with a private apt configuration.

if [ "$print_sources" -eq 1 ]; then
    exec bash "$repo/scripts/fetch-debian-source.sh" --print-sources
fi

source_tree=$deps/source/nng-$nng_upstream

# One run at a time per source tree (builds for several prefixes share the
# fetched source); a run that waited finds the work done.
mkdir -p "$deps"
if command -v flock >/dev/null; then
    exec 9>"$deps/.lock"
    flock 9
fi

stamp_file=$prefix/.pellandra-nng-stamp
if [ -f "$stamp_file" ] && [ "$(cat "$stamp_file")" = "$stamp" ] &&
    [ -f "$prefix/include/nng/nng.h" ]; then
    say "up to date in $prefix"
    exit 0
fi

bash "$repo/scripts/fetch-debian-source.sh" nng "$nng_version" "$deps" || fail "no source of nng $nng_version"

# ---------------------------------------------------------------------------
# The patched tree and its build.

# Removes a folder made by an earlier run, whose marker it holds; refuses to
# empty any other folder that is not empty.
fresh_folder() {
    local folder=$1 marker=$1/.pellandra-nng
    if [ -d "$folder" ] && [ ! -e "$marker" ] && [ ! -e "$folder/.pellandra-nng-stamp" ] &&
        [ ! -d "$folder/nng-$nng_upstream" ] && [ -n "$(ls -A "$folder")" ]; then
        fail "$folder is not empty and was not made by this script: name a new or empty folder"
    fi
    rm -rf "$folder"
    mkdir -p "$folder"
    : >"$marker"
}

tree=$build_dir/nng-$nng_upstream
fresh_folder "$build_dir"
cp -a "$source_tree" "$tree"
for patch in "${patch_files[@]}"; do
    say "applying $(basename "$patch")"
    patch -p1 -d "$tree" --forward --batch --quiet <"$patch" || fail "$(basename "$patch") does not apply"
done

say "building into $prefix"
started=$(date +%s.%N)
# Through CFLAGS, so that a toolchain file's own flags stay in place.
CFLAGS="${CFLAGS:-} $nng_cflags" cmake -S "$tree" -B "$build_dir/build" \
    -DCMAKE_INSTALL_PREFIX="$prefix" "${nng_options[@]}" \
    >"$build_dir/configure.log" 2>&1 || fail "configure failed: $(tail -n 30 "$build_dir/configure.log")"
cmake --build "$build_dir/build" -j "${PELLANDRA_NNG_JOBS:-$(nproc 2>/dev/null || echo 2)}" \
    >"$build_dir/build.log" 2>&1 || fail "build failed: $(tail -n 30 "$build_dir/build.log")"
fresh_folder "$prefix"
cmake --install "$build_dir/build" >"$build_dir/install.log" 2>&1 ||
    fail "install failed: $(tail -n 30 "$build_dir/install.log")"
# The licence of nng and Debian's copyright file, shipped with our library.
mkdir -p "$prefix/share/doc/nng"
cp "$tree/LICENSE.txt" "$prefix/share/doc/nng/LICENSE.txt"
cp "$tree/debian/copyright" "$prefix/share/doc/nng/copyright"
echo "$stamp" >"$stamp_file"
say "built in $(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s"
