#!/usr/bin/env bash
# Checks that PellandraIPC is usable by a program of its own once installed:
#
# 1. `cmake --install` into a temporary prefix outside the system's library
#    path; the installed pellandra command starts from there without
#    LD_LIBRARY_PATH (its run path leads to the installed library). The example
#    hosts, copied to a folder of their own, build against that prefix once
#    with the CMake package (CMAKE_PREFIX_PATH) and once with pkg-config
#    (PKG_CONFIG_PATH), and a sender example delivers to a receiver example.
# 2. `cpack -G DEB` in the build folder makes libpellandraipc1,
#    libpellandraipc-dev and pellandra; their programs carry no run path. All
#    three are installed, the pellandra command and the examples run against
#    the files in /usr, and the packages are removed again, so the machine is
#    left as it was.
#
#   scripts/check-install.sh [BUILD_FOLDER]     (default: build)
#
# The second half installs a package and therefore runs as root.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
# Installing and packaging needs only what building needs.
bash "$repo/scripts/install-deps.sh" build
build_arg=${1:-$repo/build}
if [ ! -f "$build_arg/CMakeCache.txt" ]; then
    echo "check-install: $build_arg is not a configured build folder" >&2
    exit 1
fi
build_dir=$(cd "$build_arg" && pwd)
# The runtime package first: the others depend on it.
package_names=(libpellandraipc1 libpellandraipc-dev pellandra)
pkg_config_name=pellandraipc
examples_doc=share/doc/libpellandraipc-dev/examples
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

# Purged rather than removed, so that dpkg keeps no record of them either.
remove_packages() {
    if command -v apt-get >/dev/null; then
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${package_names[@]}"
    else
        dpkg --purge "${package_names[@]}"
    fi
}

# Asserts that a program or library carries no run path.
check_no_run_path() {
    local file=$1
    ! readelf -d "$file" | grep -Eq '\((RPATH|RUNPATH)\)' ||
        fail "$file carries a run path: $(readelf -d "$file" | grep -E 'R(UN)?PATH')"
}

cleanup() {
    local pid channel
    for pid in "${receiver_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    if [ "$package_installed" -eq 1 ]; then
        echo "check-install: removing ${package_names[*]} again" >&2
        remove_packages >&2 || true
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
for file in include/PellandraIPC.h include/PellandraIPCVersion.h bin/pellandra \
    share/man/man1/pellandra.1.gz $examples_doc/sender.c $examples_doc/receiver.c \
    share/doc/libpellandraipc1/nng/LICENSE.txt share/doc/libpellandraipc1/nng/copyright; do
    [ -e "$prefix/$file" ] || fail "$file was not installed"
done
for file in cmake/PellandraIPC/PellandraIPCConfig.cmake \
    cmake/PellandraIPC/PellandraIPCConfigVersion.cmake pkgconfig/$pkg_config_name.pc; do
    [ -f "$libdir/$file" ] || fail "${libdir#"$prefix"/}/$file was not installed"
done
if command -v man >/dev/null; then
    man -l "$prefix/share/man/man1/pellandra.1.gz" 2>&1 | grep -q 'pellandra secret generate' ||
        fail "the man page does not render"
fi
find "$prefix" \( -type f -o -type l \) -printf '  %P\n' | sort

# The installed command finds the installed library by its own run path.
readelf -d "$prefix/bin/pellandra" | grep -Eq 'RUNPATH.*\$ORIGIN/' ||
    fail "$prefix/bin/pellandra has no run path relative to itself: $(readelf -d "$prefix/bin/pellandra" | grep -i path)"
env -u LD_LIBRARY_PATH "$prefix/bin/pellandra" --version >"$work/version.out" 2>&1 ||
    fail "pellandra --version does not run from $prefix without LD_LIBRARY_PATH: $(cat "$work/version.out")"
grep -q '^PellandraIPC library ' "$work/version.out" ||
    fail "pellandra --version names no library version: $(cat "$work/version.out")"
cat "$work/version.out"
(unset LD_LIBRARY_PATH && check_loads_from "$prefix/bin/pellandra" "$libdir")

export LD_LIBRARY_PATH=$libdir
"$prefix/bin/pellandra" --help >"$work/help.out" || fail "pellandra --help failed"

step "examples against the temporary prefix"
check_package_versions "$work/prefix-version" -DCMAKE_PREFIX_PATH="$prefix"
build_examples_with_cmake "$work/prefix-cmake" -DCMAKE_PREFIX_PATH="$prefix"
[ "$(found_package_dir "$work/prefix-cmake/build")" = "$libdir/cmake/PellandraIPC" ] ||
    fail "CMake found the package in $(found_package_dir "$work/prefix-cmake/build")"
PKG_CONFIG_PATH=$libdir/pkgconfig build_examples_with_pkg_config "$work/prefix-make"
PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs "$pkg_config_name"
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
step "Debian packages"
for name in "${package_names[@]}"; do
    rm -f "$build_dir/${name}"_*.deb
done
(cd "$build_dir" && cpack -G DEB) >"$work/cpack.log" 2>&1 || fail "cpack failed: $(cat "$work/cpack.log")"
declare -A debs
for name in "${package_names[@]}"; do
    found=("$build_dir/${name}"_*.deb)
    if [ "${#found[@]}" -ne 1 ] || [ ! -f "${found[0]}" ]; then
        fail "cpack made no single package $name: ${found[*]}"
    fi
    debs[$name]=${found[0]}
    echo "${found[0]}"
    dpkg-deb --info "${found[0]}"
    dpkg-deb --contents "${found[0]}"
    dpkg-deb --contents "${found[0]}" | grep -q "/usr/share/doc/$name/copyright\$" ||
        fail "$name has no copyright file"
done
runtime_deb=${debs[libpellandraipc1]}
version=$(dpkg-deb --field "$runtime_deb" Version)

# Each package holds its own part.
contents_of() { dpkg-deb --contents "${debs[$1]}" | awk '{ print $6 }'; }
contents_of libpellandraipc1 | grep -q '/libPellandraIPC\.so\.1$' || fail "libpellandraipc1 has no library"
contents_of libpellandraipc1 | grep -q "/doc/libpellandraipc1/nng/LICENSE.txt\$" ||
    fail "libpellandraipc1 does not ship nng's licence"
! contents_of libpellandraipc1 | grep -Eq '/include/|/bin/|\.so$' ||
    fail "libpellandraipc1 holds more than the runtime library"
for file in /include/PellandraIPC.h /include/PellandraIPCVersion.h /libPellandraIPC.so \
    /PellandraIPCConfig.cmake /pkgconfig/$pkg_config_name.pc /examples/sender.c; do
    contents_of libpellandraipc-dev | grep -q "$file\$" || fail "libpellandraipc-dev has no $file"
done
contents_of pellandra | grep -q '/usr/bin/pellandra$' || fail "pellandra has no command"
contents_of pellandra | grep -q '/man1/pellandra\.1' || fail "pellandra has no man page"

# The other packages need the runtime package of the same version.
for name in libpellandraipc-dev pellandra; do
    depends=$(dpkg-deb --field "${debs[$name]}" Depends)
    echo "$depends" | grep -Eq "(^|, )libpellandraipc1 \(= $version\)" ||
        fail "$name does not depend on libpellandraipc1 (= $version): $depends"
done

# The runtime package depends on the runtime packages of the libraries that
# the library itself loads: mbed TLS's, and no nng package (nng is inside).
depends=$(dpkg-deb --field "$runtime_deb" Depends)
runtime_libraries=$(ldd "$library" | awk '$1 ~ /^libmbedcrypto\./ { print $3 }')
[ "$(echo "$runtime_libraries" | grep -c .)" -eq 1 ] ||
    fail "the library does not load mbedcrypto: $(ldd "$library")"
! echo "$depends" | grep -q 'nng' || fail "Depends ($depends) names an nng package"
for runtime_library in $runtime_libraries; do
    owner=$(dpkg-query -S "$(readlink -f "$runtime_library")" | head -n 1 | cut -d: -f1)
    echo "$depends" | grep -Eq "(^|, )$owner( |,|$)" ||
        fail "Depends ($depends) does not name $owner, which holds $runtime_library"
done

# No program or library of the packages carries a run path.
unpacked=$work/unpacked
for name in "${package_names[@]}"; do
    dpkg-deb -x "${debs[$name]}" "$unpacked"
done
while read -r binary; do
    check_no_run_path "$binary"
done < <(find "$unpacked" -type f \( -path '*/bin/*' -o -name '*.so*' \))
echo "ok: no run path in the packages"

if [ "$(id -u)" -ne 0 ]; then
    echo "check-install: SKIPPED installing the packages: that needs root"
    exit 0
fi
for name in "${package_names[@]}"; do
    if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'install ok installed'; then
        fail "$name is installed already; remove it first, as this check removes the packages it installs"
    fi
    # Files that a package would replace: removing it again would not bring them back.
    while read -r path; do
        [ ! -e "/$path" ] || [ -d "/$path" ] || fail "/$path exists already and would be replaced"
    done < <(dpkg-deb --contents "${debs[$name]}" | awk '{ print $6 }' | sed 's|^\./||')
done

step "install the packages"
package_installed=1
deb_files=()
for name in "${package_names[@]}"; do
    deb_files+=("${debs[$name]}")
done
if command -v apt-get >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${deb_files[@]}" ||
        fail "apt-get install failed"
else
    dpkg -i "${deb_files[@]}" || fail "dpkg -i failed"
fi
dpkg-query -W -f='${Package} ${Version} ${Status}\n' "${package_names[@]}"

system_library=$(dpkg -L libpellandraipc1 | grep '/libPellandraIPC\.so\.1$')
system_libdir=$(dirname "$system_library")
system_package_dir=$(dirname "$(dpkg -L libpellandraipc-dev | grep '/PellandraIPCConfig\.cmake$')")
[ "$(command -v pellandra)" = /usr/bin/pellandra ] || fail "pellandra is not /usr/bin/pellandra"
pellandra --version || fail "pellandra --version failed"
pellandra --help >"$work/help.out" || fail "pellandra --help failed"
for subcommand in send receive secret; do
    grep -q "^ *$subcommand " "$work/help.out" ||
        fail "pellandra --help does not list $subcommand: $(cat "$work/help.out")"
done
head -n 3 "$work/help.out"
check_loads_from /usr/bin/pellandra "$system_libdir"
check_exports "$system_library"
pkg-config --cflags --libs "$pkg_config_name" || fail "pkg-config does not find $pkg_config_name"
if command -v man >/dev/null; then
    man pellandra 2>&1 | grep -q 'pellandra secret generate' || fail "man pellandra does not show the page"
fi

step "examples against the installed packages"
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
pellandra secret check || fail "pellandra secret check refuses the secret it made"
run_exchange "installed CMake-built sender to pkg-config-built receiver" \
    "$work/system-cmake/build/sender" "$work/system-make/receiver"
run_exchange "installed pkg-config-built sender to CMake-built receiver" \
    "$work/system-make/sender" "$work/system-cmake/build/receiver"
unset PELLANDRA_SECRET_FILE

step "remove the packages"
remove_packages || fail "removing ${package_names[*]} failed"
package_installed=0
for name in "${package_names[@]}"; do
    left=$(dpkg-query -W -f='${Status}' "$name" 2>/dev/null || true)
    case "$left" in
    "" | *not-installed) ;;
    *) fail "dpkg still knows $name: $left" ;;
    esac
done
[ ! -e /usr/bin/pellandra ] || fail "/usr/bin/pellandra is still there"
[ ! -e "$system_library" ] || fail "$system_library is still there"

echo
echo "check-install: all checks passed ($(cd "$build_dir" && echo "${deb_files[@]##*/}"))"
