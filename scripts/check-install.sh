#!/usr/bin/env bash
# Checks that PellandraIPC is usable by a program of its own once installed:
#
# 1. `cmake --install` into a temporary prefix; the example hosts, copied to a
#    folder of their own, build against that prefix once with the CMake package
#    (CMAKE_PREFIX_PATH) and once with pkg-config (PKG_CONFIG_PATH), and a
#    sender example delivers to a receiver example.
# 2. `cpack -G DEB` in the build folder; the package is installed, the
#    pellandra command and the examples run against the files in /usr, and the
#    package is removed again, so the machine is left as it was.
#
#   scripts/check-install.sh [BUILD_FOLDER]     (default: build)
#
# The second half installs a package and therefore runs as root.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build_arg=${1:-$repo/build}
if [ ! -f "$build_arg/CMakeCache.txt" ]; then
    echo "check-install: $build_arg is not a configured build folder" >&2
    exit 1
fi
build_dir=$(cd "$build_arg" && pwd)
package_name=pellandraipc
jobs=$(nproc 2>/dev/null || echo 2)

work=$(mktemp -d "${TMPDIR:-/tmp}/pellandra-check-install.XXXXXX")
channels=()
receiver_pids=()
package_installed=0

fail() {
    echo "check-install: FAIL: $*" >&2
    exit 1
}

step() {
    echo
    echo "== $*"
}

# Purged rather than removed, so that dpkg keeps no record of it either.
remove_package() {
    if command -v apt-get >/dev/null; then
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "$package_name"
    else
        dpkg --purge "$package_name"
    fi
}

cleanup() {
    local pid channel
    for pid in "${receiver_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    if [ "$package_installed" -eq 1 ]; then
        echo "check-install: removing $package_name again" >&2
        remove_package >&2 || true
    fi
    for channel in "${channels[@]}"; do
        rm -f "/tmp/$channel.ipc"
    done
    rm -rf "$work"
}
trap cleanup EXIT

# The exported symbols of a library: only the C ABI may leave it. nng is
# linked in statically: the library loads no libnng, and none of nng's
# symbols is visible.
check_exports() {
    local library=$1 foreign
    foreign=$(nm -D --defined-only "$library" | awk '{ print $3 }' | grep -v '^PellandraMessage_' || true)
    [ -z "$foreign" ] || fail "$library exports more than the C ABI: $foreign"
    nm -D --defined-only "$library" | grep -q ' PellandraMessage_SendMessage$' ||
        fail "$library does not export PellandraMessage_SendMessage"
    ! readelf -d "$library" | grep -q 'NEEDED.*libnng' ||
        fail "$library needs a shared libnng: $(readelf -d "$library" | grep NEEDED)"
    ! ldd "$library" | grep -q 'libnng' || fail "$library loads a shared libnng: $(ldd "$library")"
    ! nm -D "$library" | grep -Eq ' (nng|nn|nni)_' || fail "$library shows nng's symbols"
}

# Asserts that a program loads libPellandraIPC from the given folder.
check_loads_from() {
    local program=$1 folder=$2 loaded
    loaded=$(ldd "$program" | awk '$1 == "libPellandraIPC.so.1" { print $3 }')
    [ -n "$loaded" ] || fail "$program does not find libPellandraIPC.so.1: $(ldd "$program")"
    [ "$(dirname "$(readlink -f "$loaded")")" = "$(readlink -f "$folder")" ] ||
        fail "$program loads $loaded, not the one in $folder"
}

# Copies the example hosts to a folder of their own and builds them there.
build_examples_with_cmake() {
    local folder=$1
    shift
    cp -r "$repo/examples" "$folder"
    cmake -S "$folder" -B "$folder/build" "$@" >"$folder.log" 2>&1 ||
        fail "configuring the examples with the CMake package failed: $(cat "$folder.log")"
    cmake --build "$folder/build" >>"$folder.log" 2>&1 ||
        fail "building the examples with the CMake package failed: $(cat "$folder.log")"
}

build_examples_with_pkg_config() {
    local folder=$1
    cp -r "$repo/examples" "$folder"
    make -C "$folder" CFLAGS="-O2 -Wall -Wextra -Werror" >"$folder.log" 2>&1 ||
        fail "building the examples with pkg-config failed: $(cat "$folder.log")"
}

# A receiver example on a new channel gets a plain message (which it logs and
# drops) and then the suicide instruction, which calls its final function.
exchange_count=0
run_exchange() {
    local label=$1 sender=$2 receiver=$3
    exchange_count=$((exchange_count + 1))
    local channel="pellandra-check-$$-$exchange_count"
    local output="$work/$channel.out"
    channels+=("$channel")

    timeout 60 "$receiver" "$channel" >"$output" 2>&1 &
    local receiver_pid=$!
    receiver_pids+=("$receiver_pid")

    # A send to a channel without a live receiver fails at once, so the first
    # message is sent again until the receiver is up.
    local attempt delivered=0
    for attempt in $(seq 1 50); do
        if "$sender" "$channel" "example.greeting" "hello from the $label" >"$work/send.out" 2>&1; then
            delivered=1
            break
        fi
        kill -0 "$receiver_pid" 2>/dev/null ||
            fail "$label: the receiver ended before it got a message: $(cat "$output")"
        sleep 0.2
    done
    [ "$delivered" -eq 1 ] || fail "$label: no message delivered after $attempt attempts: $(cat "$work/send.out")"

    "$sender" "$channel" PellandraInstruction_Suicide >"$work/send.out" 2>&1 ||
        fail "$label: the suicide instruction was not delivered: $(cat "$work/send.out")"

    local status=0
    wait "$receiver_pid" || status=$?
    [ "$status" -eq 0 ] || fail "$label: the receiver ended with status $status: $(cat "$output")"
    grep -qx "receiver: suicide instruction received on $channel" "$output" ||
        fail "$label: the receiver did not report the suicide instruction: $(cat "$output")"
    echo "ok: $label: $(tr '\n' ' ' <"$output")"
}

# find_package takes version 1.x and refuses another major version.
check_package_versions() {
    local folder=$1
    shift
    mkdir -p "$folder"
    cat >"$folder/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(PellandraIPCVersionCheck NONE)
find_package(PellandraIPC 2 QUIET)
if(PellandraIPC_FOUND)
    message(FATAL_ERROR "version ${PellandraIPC_VERSION} was taken for version 2")
endif()
find_package(PellandraIPC 1.0 REQUIRED)
if(NOT TARGET PellandraIPC::PellandraIPC)
    message(FATAL_ERROR "no imported target PellandraIPC::PellandraIPC")
endif()
message(STATUS "PellandraIPC ${PellandraIPC_VERSION} in ${PellandraIPC_DIR}")
EOF
    cmake -S "$folder" -B "$folder/build" "$@" >"$folder.log" 2>&1 ||
        fail "the CMake package's version check failed: $(cat "$folder.log")"
    grep 'PellandraIPC .* in ' "$folder.log"
}

# The folder in which CMake found the package, from an examples build.
found_package_dir() {
    sed -n 's/^PellandraIPC_DIR:PATH=//p' "$1/CMakeCache.txt"
}

step "build"
cmake --build "$build_dir" -j "$jobs" >"$work/build.log" 2>&1 || fail "the build failed: $(tail -n 40 "$work/build.log")"

# ---------------------------------------------------------------------------
step "install into a temporary prefix"
prefix=$work/prefix
cmake --install "$build_dir" --prefix "$prefix" >"$work/install.log" || fail "cmake --install failed"

library=$(find "$prefix" -name libPellandraIPC.so -type l | head -n 1)
[ -n "$library" ] || fail "no libPellandraIPC.so name link in $prefix"
libdir=$(dirname "$library")
soname=$(readelf -d "$library" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = "libPellandraIPC.so.1" ] || fail "the library's SONAME is '$soname'"
check_exports "$library"
for file in include/PellandraIPC.h bin/pellandra share/man/man1/pellandra.1.gz \
    share/doc/$package_name/examples/sender.c share/doc/$package_name/examples/receiver.c \
    share/doc/$package_name/nng/LICENSE.txt share/doc/$package_name/nng/copyright; do
    [ -e "$prefix/$file" ] || fail "$file was not installed"
done
for file in cmake/PellandraIPC/PellandraIPCConfig.cmake \
    cmake/PellandraIPC/PellandraIPCConfigVersion.cmake pkgconfig/$package_name.pc; do
    [ -f "$libdir/$file" ] || fail "${libdir#"$prefix"/}/$file was not installed"
done
if command -v man >/dev/null; then
    man -l "$prefix/share/man/man1/pellandra.1.gz" 2>&1 | grep -q 'pellandra secret generate' ||
        fail "the man page does not render"
fi
find "$prefix" \( -type f -o -type l \) -printf '  %P\n' | sort

export LD_LIBRARY_PATH=$libdir
"$prefix/bin/pellandra" --help >"$work/help.out" || fail "pellandra --help failed"
check_loads_from "$prefix/bin/pellandra" "$libdir"

step "examples against the temporary prefix"
check_package_versions "$work/prefix-version" -DCMAKE_PREFIX_PATH="$prefix"
build_examples_with_cmake "$work/prefix-cmake" -DCMAKE_PREFIX_PATH="$prefix"
[ "$(found_package_dir "$work/prefix-cmake/build")" = "$libdir/cmake/PellandraIPC" ] ||
    fail "CMake found the package in $(found_package_dir "$work/prefix-cmake/build")"
PKG_CONFIG_PATH=$libdir/pkgconfig build_examples_with_pkg_config "$work/prefix-make"
PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs "$package_name"
for program in "$work"/prefix-cmake/build/{sender,receiver} "$work"/prefix-make/{sender,receiver}; do
    check_loads_from "$program" "$libdir"
done

export PELLANDRA_SECRET_FILE=$work/prefix-secret/envelope-secret
"$prefix/bin/pellandra" secret generate "$PELLANDRA_SECRET_FILE" >/dev/null
run_exchange "CMake-built sender to pkg-config-built receiver" \
    "$work/prefix-cmake/build/sender" "$work/prefix-make/receiver"
run_exchange "pkg-config-built sender to CMake-built receiver" \
    "$work/prefix-make/sender" "$work/prefix-cmake/build/receiver"
unset LD_LIBRARY_PATH PELLANDRA_SECRET_FILE

# ---------------------------------------------------------------------------
step "Debian package"
rm -f "$build_dir/${package_name}"_*.deb
(cd "$build_dir" && cpack -G DEB) >"$work/cpack.log" 2>&1 || fail "cpack failed: $(cat "$work/cpack.log")"
debs=("$build_dir/${package_name}"_*.deb)
if [ "${#debs[@]}" -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    fail "cpack made no single package: ${debs[*]}"
fi
deb=${debs[0]}
echo "$deb"
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"

# The package depends on the runtime packages of the libraries that the
# library itself loads: mbed TLS's, and no nng package (nng is inside).
depends=$(dpkg-deb --field "$deb" Depends)
runtime_libraries=$(ldd "$library" | awk '$1 ~ /^libmbedcrypto\./ { print $3 }')
[ "$(echo "$runtime_libraries" | grep -c .)" -eq 1 ] ||
    fail "the library does not load mbedcrypto: $(ldd "$library")"
! echo "$depends" | grep -q 'nng' || fail "Depends ($depends) names an nng package"
dpkg-deb --contents "$deb" | grep -q "/doc/$package_name/nng/LICENSE.txt" ||
    fail "the package does not ship nng's licence"
for runtime_library in $runtime_libraries; do
    owner=$(dpkg-query -S "$(readlink -f "$runtime_library")" | head -n 1 | cut -d: -f1)
    echo "$depends" | grep -Eq "(^|, )$owner( |,|$)" ||
        fail "Depends ($depends) does not name $owner, which holds $runtime_library"
done
dpkg-deb --contents "$deb" | grep -q '/man1/pellandra\.1' || fail "the package has no man page"

if [ "$(id -u)" -ne 0 ]; then
    echo "check-install: SKIPPED installing the package: that needs root"
    exit 0
fi
if dpkg-query -W -f='${Status}' "$package_name" 2>/dev/null | grep -q 'install ok installed'; then
    fail "$package_name is installed already; remove it first, as this check removes the package it installs"
fi
# Files that the package would replace: removing it again would not bring them back.
while read -r path; do
    [ ! -e "/$path" ] || [ -d "/$path" ] || fail "/$path exists already and would be replaced"
done < <(dpkg-deb --contents "$deb" | awk '{ print $6 }' | sed 's|^\./||')

step "install the package"
package_installed=1
if command -v apt-get >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb" ||
        fail "apt-get install failed"
else
    dpkg -i "$deb" || fail "dpkg -i failed"
fi
dpkg-query -W -f='${Package} ${Version} ${Status}\n' "$package_name"

system_library=$(dpkg -L "$package_name" | grep '/libPellandraIPC\.so\.1$')
system_libdir=$(dirname "$system_library")
system_package_dir=$(dirname "$(dpkg -L "$package_name" | grep '/PellandraIPCConfig\.cmake$')")
[ "$(command -v pellandra)" = /usr/bin/pellandra ] || fail "pellandra is not /usr/bin/pellandra"
pellandra --help >"$work/help.out" || fail "pellandra --help failed"
for subcommand in send receive secret; do
    grep -q "^ *$subcommand " "$work/help.out" ||
        fail "pellandra --help does not list $subcommand: $(cat "$work/help.out")"
done
head -n 3 "$work/help.out"
check_loads_from /usr/bin/pellandra "$system_libdir"
check_exports "$system_library"
pkg-config --cflags --libs "$package_name" || fail "pkg-config does not find $package_name"

step "examples against the installed package"
check_package_versions "$work/system-version"
build_examples_with_cmake "$work/system-cmake"
[ "$(found_package_dir "$work/system-cmake/build")" = "$system_package_dir" ] ||
    fail "CMake found the package in $(found_package_dir "$work/system-cmake/build")"
build_examples_with_pkg_config "$work/system-make"
for program in "$work"/system-cmake/build/{sender,receiver} "$work"/system-make/{sender,receiver}; do
    check_loads_from "$program" "$system_libdir"
done

export PELLANDRA_SECRET_FILE=$work/system-secret/envelope-secret
pellandra secret generate "$PELLANDRA_SECRET_FILE" >/dev/null
run_exchange "installed CMake-built sender to pkg-config-built receiver" \
    "$work/system-cmake/build/sender" "$work/system-make/receiver"
run_exchange "installed pkg-config-built sender to CMake-built receiver" \
    "$work/system-make/sender" "$work/system-cmake/build/receiver"
unset PELLANDRA_SECRET_FILE

step "remove the package"
remove_package || fail "removing $package_name failed"
package_installed=0
left=$(dpkg-query -W -f='${Status}' "$package_name" 2>/dev/null || true)
case "$left" in
"" | *not-installed) ;;
*) fail "dpkg still knows $package_name: $left" ;;
esac
[ ! -e /usr/bin/pellandra ] || fail "/usr/bin/pellandra is still there"

echo
echo "check-install: all checks passed ($(basename "$deb"))"
