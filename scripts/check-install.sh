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
#    libpellandraipc-dev and pellandra: the library in the multiarch folder
#    /usr/lib/<triplet>, a shlibs and a symbols file, an ldconfig trigger and
#    no maintainer script, dependencies with versions, no run path, and
#    nothing lintian calls an error. All three are installed, the pellandra
#    command and the examples run against the files in /usr, a package made
#    of a program built against them depends on libpellandraipc1 with a
#    version, and `dpkg -r` removes the three so that dpkg keeps no trace of
#    them: the machine is left as it was.
#
#   scripts/check-install.sh [BUILD_FOLDER]     (default: build)
#
# The second half installs a package and therefore runs as root.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
source "$repo/scripts/lib/checks.sh"
# Installing and packaging needs what building needs, and lintian.
bash "$repo/scripts/install-deps.sh" package
build_arg=${1:-$repo/build}
if [ ! -f "$build_arg/CMakeCache.txt" ]; then
    echo "check-install: $build_arg is not a configured build folder" >&2
    exit 1
fi
build_dir=$(cd "$build_arg" && pwd)
# The functions the library exports, as the build read them from the header.
exports=$build_dir/PellandraIPC.exports
# The runtime package first: the others depend on it.
package_names=(libpellandraipc1 libpellandraipc-dev pellandra)
pkg_config_name=pellandraipc
examples_doc=share/doc/libpellandraipc-dev/examples
jobs=$(nproc 2>/dev/null || echo 2)

work=$(mktemp -d "${TMPDIR:-/tmp}/pellandra-check-install.XXXXXX")
channels=()
receiver_pids=()
package_installed=0

step() {
    echo
    echo "== $*"
}

# After a failure: purged, so that dpkg keeps no record of them whatever they
# left. The check itself removes them with `dpkg -r`, as a user would.
purge_packages() {
    if command -v apt-get >/dev/null; then
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${package_names[@]}"
    else
        dpkg --purge "${package_names[@]}"
    fi
}

# Asserts that a program or library carries no run path.
check_no_run_path() {
    local file=$1 dynamic
    dynamic=$(readelf -d "$file") || fail "readelf cannot read $file"
    ! has_line "$dynamic" '\((RPATH|RUNPATH)\)' ||
        fail "$file carries a run path: $(grep -E 'R(UN)?PATH' <<<"$dynamic")"
}

cleanup() {
    local pid channel
    for pid in "${receiver_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    if [ "$package_installed" -eq 1 ]; then
        echo "check-install: removing ${package_names[*]} again" >&2
        purge_packages >&2 || true
    fi
    for channel in "${channels[@]}"; do
        rm -f "/tmp/$channel.ipc"
    done
    rm -rf "$work"
}
trap cleanup EXIT

# Asserts that a program loads libPellandraIPC from the given folder.
check_loads_from() {
    local program=$1 folder=$2 libraries loaded
    libraries=$(ldd "$program") || fail "ldd cannot tell what $program loads"
    loaded=$(awk '$1 == "libPellandraIPC.so.1" { print $3 }' <<<"$libraries")
    [ -n "$loaded" ] || fail "$program does not find libPellandraIPC.so.1: $libraries"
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

# find_package takes version 1.x and refuses another major version. The
# project enables C, as a consumer does: CMake then knows the multiarch folder
# lib/<triplet> that holds the package.
check_package_versions() {
    local folder=$1
    shift
    mkdir -p "$folder"
    cat >"$folder/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(PellandraIPCVersionCheck C)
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

library=$(find "$prefix" -name libPellandraIPC.so -type l) || fail "find failed in $prefix"
[ -n "$library" ] || fail "no libPellandraIPC.so name link in $prefix"
[[ $library != *$'\n'* ]] || fail "more than one libPellandraIPC.so name link in $prefix: $library"
libdir=$(dirname "$library")
# The library folder the build was configured with: the multiarch folder
# lib/<triplet> where the compiler names one (cmake/Install.cmake).
configured_libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || true)
if [ -n "$multiarch" ]; then
    [ "$configured_libdir" = "lib/$multiarch" ] ||
        fail "the build installs its library into $configured_libdir, not Debian's multiarch folder lib/$multiarch (configure a new build folder, or remove CMAKE_INSTALL_LIBDIR from its cache)"
fi
[ "$libdir" = "$prefix/$configured_libdir" ] || fail "the library was installed into $libdir, not $prefix/$configured_libdir"
dynamic=$(readelf -d "$library") || fail "readelf cannot read $library"
soname=$(sed -n 's/.*Library soname: \[\(.*\)\]/\1/p' <<<"$dynamic")
[ "$soname" = "libPellandraIPC.so.1" ] || fail "the library's SONAME is '$soname'"
check_library_exports "$library" "$exports"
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
    page=$(man -l "$prefix/share/man/man1/pellandra.1.gz" 2>&1) || fail "man cannot render the page: $page"
    has_line "$page" 'pellandra secret generate' || fail "the man page does not render: $page"
fi
find "$prefix" \( -type f -o -type l \) -printf '  %P\n' | sort

# The installed command finds the installed library by its own run path.
dynamic=$(readelf -d "$prefix/bin/pellandra") || fail "readelf cannot read $prefix/bin/pellandra"
has_line "$dynamic" 'RUNPATH.*\$ORIGIN/' ||
    fail "$prefix/bin/pellandra has no run path relative to itself: $(grep -i path <<<"$dynamic")"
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
pc_flags=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs "$pkg_config_name") ||
    fail "pkg-config does not find $pkg_config_name in $libdir/pkgconfig"
echo "$pc_flags"
has_line "$pc_flags" "(^| )-L$libdir( |$)" || fail "the pkg-config file does not lead to $libdir: $pc_flags"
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
# debs: the package file of each name; contents: the paths it holds, one a line.
declare -A debs contents
for name in "${package_names[@]}"; do
    found=("$build_dir/${name}"_*.deb)
    if [ "${#found[@]}" -ne 1 ] || [ ! -f "${found[0]}" ]; then
        fail "cpack made no single package $name: ${found[*]}"
    fi
    debs[$name]=${found[0]}
    echo "${found[0]}"
    dpkg-deb --info "${found[0]}"
    listing=$(dpkg-deb --contents "${found[0]}") || fail "dpkg-deb cannot list ${found[0]}"
    printf '%s\n' "$listing"
    contents[$name]=$(awk '{ print $6 }' <<<"$listing")
    for file in copyright LICENSE THIRD-PARTY-NOTICES; do
        has_line "${contents[$name]}" "^\./usr/share/doc/$name/$file\$" || fail "$name has no $file"
    done
done
runtime_deb=${debs[libpellandraipc1]}
version=$(dpkg-deb --field "$runtime_deb" Version)

# Each package holds its own part, the library and the files that find it in
# the multiarch folder.
system_libdir_expected=/usr/$configured_libdir
has_line "${contents[libpellandraipc1]}" "^\.$system_libdir_expected/libPellandraIPC\.so\.1\$" ||
    fail "libpellandraipc1 has no library in $system_libdir_expected"
for file in /libPellandraIPC.so /cmake/PellandraIPC/PellandraIPCConfig.cmake /pkgconfig/$pkg_config_name.pc; do
    has_line "${contents[libpellandraipc-dev]}" "^\.$system_libdir_expected$file\$" ||
        fail "libpellandraipc-dev has no $system_libdir_expected$file"
done
has_line "${contents[libpellandraipc1]}" "/doc/libpellandraipc1/nng/LICENSE\.txt\$" ||
    fail "libpellandraipc1 does not ship nng's licence"
! has_line "${contents[libpellandraipc1]}" '/include/|/bin/|\.so$' ||
    fail "libpellandraipc1 holds more than the runtime library"
for file in /include/PellandraIPC.h /include/PellandraIPCVersion.h /libPellandraIPC.so \
    /PellandraIPCConfig.cmake /pkgconfig/$pkg_config_name.pc /examples/sender.c; do
    has_line "${contents[libpellandraipc-dev]}" "$file\$" || fail "libpellandraipc-dev has no $file"
done
has_line "${contents[pellandra]}" '/usr/bin/pellandra$' || fail "pellandra has no command"
has_line "${contents[pellandra]}" '/man1/pellandra\.1' || fail "pellandra has no man page"

# lists_dependency DEPENDS ENTRY: whether the Depends field DEPENDS holds
# ENTRY, either whole ("libfoo1 (= 1.0)") or, for a bare name, as the
# package of one of its entries with any version relation. Compared as text,
# so that a version or a name such as libstdc++6 means itself.
lists_dependency() {
    local item
    local -a items
    IFS=, read -r -a items <<<"$1"
    for item in "${items[@]}"; do
        item=${item#"${item%%[! ]*}"}
        item=${item%"${item##*[! ]}"}
        if [ "$item" = "$2" ] || [ "${item%% *}" = "$2" ]; then
            return 0
        fi
    done
    return 1
}

# The other packages need the runtime package of the same version.
for name in libpellandraipc-dev pellandra; do
    depends=$(dpkg-deb --field "${debs[$name]}" Depends) || fail "dpkg-deb cannot read the Depends of $name"
    lists_dependency "$depends" "libpellandraipc1 (= $version)" ||
        fail "$name does not depend on libpellandraipc1 (= $version): $depends"
done

# The runtime package depends on the runtime packages of the libraries that
# the library itself loads: mbed TLS's, and no nng package (nng is inside).
depends=$(dpkg-deb --field "$runtime_deb" Depends) || fail "dpkg-deb cannot read the Depends of libpellandraipc1"
loaded=$(ldd "$library") || fail "ldd cannot tell what $library loads"
runtime_library=$(awk '$1 ~ /^libmbedcrypto\./ { print $3 }' <<<"$loaded")
[ -n "$runtime_library" ] && [[ $runtime_library != *$'\n'* ]] ||
    fail "the library does not load one mbedcrypto: $loaded"
[[ $depends != *nng* ]] || fail "Depends ($depends) names an nng package"
owners=$(dpkg-query -S "$(readlink -f "$runtime_library")") || fail "no package holds $runtime_library"
owner=${owners%%$'\n'*}
owner=${owner%%:*}
lists_dependency "$depends" "$owner" ||
    fail "Depends ($depends) does not name $owner, which holds $runtime_library"

# dpkg-shlibdeps gives the runtime and the command package the least version
# of each system package that their binaries need.
if command -v dpkg-shlibdeps >/dev/null; then
    for entry in "libpellandraipc1 $owner" "libpellandraipc1 libc6" "pellandra libc6"; do
        name=${entry%% *}
        wanted=${entry#* }
        depends=$(dpkg-deb --field "${debs[$name]}" Depends) || fail "dpkg-deb cannot read the Depends of $name"
        has_line "$depends" "(^|, )$wanted \(>= [^)]+\)" ||
            fail "$name does not depend on a version of $wanted: $depends"
    done
fi

# The runtime package tells dpkg-shlibdeps which package gives the library
# (shlibs) and from which version each function is there (symbols), and
# leaves ldconfig to dpkg's trigger; no package has a maintainer script.
control=$work/control
for name in "${package_names[@]}"; do
    rm -rf "$control"
    dpkg-deb --control "${debs[$name]}" "$control" || fail "dpkg-deb cannot unpack the control files of $name"
    for script in preinst postinst prerm postrm; do
        [ ! -e "$control/$script" ] || fail "$name has a $script: $(cat "$control/$script")"
    done
    if [ "$name" = libpellandraipc1 ]; then
        [ "$(cat "$control/shlibs")" = "libPellandraIPC 1 libpellandraipc1 (>= $version)" ] ||
            fail "the shlibs file of libpellandraipc1 is not what a dependent package needs: $(cat "$control/shlibs")"
        [ "$(head -n 1 "$control/symbols")" = "libPellandraIPC.so.1 libpellandraipc1 #MINVER#" ] ||
            fail "the symbols file of libpellandraipc1 names another library or package: $(head -n 1 "$control/symbols")"
        symbols=$(sed -n 's/^ \([A-Za-z0-9_]*\)@Base .*/\1/p' "$control/symbols" | sort)
        [ "$symbols" = "$(sort "$exports")" ] ||
            fail "the symbols file lists $(tr '\n' ' ' <<<"$symbols"), the library exports $(sort "$exports" | tr '\n' ' ')"
        [ "$(cat "$control/triggers")" = "activate-noawait ldconfig" ] ||
            fail "libpellandraipc1 activates no ldconfig trigger: $(cat "$control/triggers" 2>&1)"
    fi
done
echo "ok: shlibs, symbols and the ldconfig trigger in libpellandraipc1; no maintainer script"

# lintian judges the packages as Debian's archive would; an error fails the
# check. The warnings and notes are shown with the rest of the output.
# (lintian's status: 0 no error, 1 an error found, 2 lintian itself failed.)
lintian_status=0
lintian_output=$(lintian --no-cfg --display-info --fail-on error "${debs[@]}" 2>&1) || lintian_status=$?
printf '%s\n' "$lintian_output"
case $lintian_status in
0) ! has_line "$lintian_output" '^E: ' || fail "lintian reports errors but exits with 0" ;;
1) fail "lintian finds errors in the packages" ;;
*) fail "lintian failed (status $lintian_status)" ;;
esac
echo "ok: lintian finds no error"

# No program or library of the packages carries a run path.
unpacked=$work/unpacked
for name in "${package_names[@]}"; do
    dpkg-deb -x "${debs[$name]}" "$unpacked"
done
binaries=$(find "$unpacked" -type f \( -path '*/bin/*' -o -name '*.so*' \)) || fail "find failed in $unpacked"
[ -n "$binaries" ] || fail "no program or library in the packages"
while read -r binary; do
    check_no_run_path "$binary"
done <<<"$binaries"
echo "ok: no run path in the packages"

if [ "$(id -u)" -ne 0 ]; then
    echo "check-install: SKIPPED installing the packages: that needs root"
    exit 0
fi
for name in "${package_names[@]}"; do
    if package_installed "$name"; then
        fail "$name is installed already; remove it first, as this check removes the packages it installs"
    fi
    # Files that a package would replace: removing it again would not bring them back.
    while read -r path; do
        path=${path#./}
        [ ! -e "/$path" ] || [ -d "/$path" ] || fail "/$path exists already and would be replaced"
    done <<<"${contents[$name]}"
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

installed=$(dpkg -L libpellandraipc1) || fail "dpkg -L libpellandraipc1 failed"
system_library=$(grep '/libPellandraIPC\.so\.1$' <<<"$installed") || fail "libpellandraipc1 installed no library"
system_libdir=$(dirname "$system_library")
[ "$system_libdir" = "$system_libdir_expected" ] ||
    fail "libpellandraipc1 installed the library into $system_libdir, not $system_libdir_expected"
installed=$(dpkg -L libpellandraipc-dev) || fail "dpkg -L libpellandraipc-dev failed"
system_package_file=$(grep '/PellandraIPCConfig\.cmake$' <<<"$installed") ||
    fail "libpellandraipc-dev installed no CMake package"
system_package_dir=$(dirname "$system_package_file")
[ "$(command -v pellandra)" = /usr/bin/pellandra ] || fail "pellandra is not /usr/bin/pellandra"
pellandra --version || fail "pellandra --version failed"
pellandra --help >"$work/help.out" || fail "pellandra --help failed"
for subcommand in send receive secret; do
    grep -q "^ *$subcommand " "$work/help.out" ||
        fail "pellandra --help does not list $subcommand: $(cat "$work/help.out")"
done
head -n 3 "$work/help.out"
check_loads_from /usr/bin/pellandra "$system_libdir"
check_library_exports "$system_library" "$exports"
pkg-config --cflags --libs "$pkg_config_name" || fail "pkg-config does not find $pkg_config_name"
if command -v man >/dev/null; then
    page=$(man pellandra 2>&1) || fail "man pellandra failed: $page"
    has_line "$page" 'pellandra secret generate' || fail "man pellandra does not show the page: $page"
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

step "a package of a program built against the installed library"
# The pkg-config-built sender, packaged as Debian builds a package: the
# dependencies come from dpkg-shlibdeps, which reads them from the symbols
# and shlibs files that libpellandraipc1 installed.
host=$work/host-package
host_package=pellandra-check-host
mkdir -p "$host/debian/$host_package/DEBIAN" "$host/debian/$host_package/usr/bin"
cp "$work/system-make/sender" "$host/debian/$host_package/usr/bin/$host_package"
cat >"$host/debian/control" <<EOF
Source: $host_package
Maintainer: PellandraIPC developers <pellandraipc@example.org>

Package: $host_package
Architecture: any
Depends: \${shlibs:Depends}
Description: a host program built against libpellandraipc1
 Made by scripts/check-install.sh to see its dependencies.
EOF
cat >"$host/debian/changelog" <<EOF
$host_package (1.0) unstable; urgency=medium

  * Made by scripts/check-install.sh.

 -- PellandraIPC developers <pellandraipc@example.org>  Sat, 26 Dec 2026 00:00:00 +0000
EOF
(cd "$host" && dpkg-shlibdeps -Tdebian/substvars "debian/$host_package/usr/bin/$host_package" &&
    dpkg-gencontrol -p"$host_package" -P"debian/$host_package") >"$host.log" 2>&1 ||
    fail "dpkg-shlibdeps or dpkg-gencontrol failed for a program built against the library: $(cat "$host.log")"
dpkg-deb --root-owner-group --build "$host/debian/$host_package" "$host.deb" >>"$host.log" 2>&1 ||
    fail "dpkg-deb cannot build the package of the host program: $(cat "$host.log")"
depends=$(dpkg-deb --field "$host.deb" Depends) || fail "dpkg-deb cannot read the Depends of $host.deb"
echo "$host_package Depends: $depends"
needed=$(grep -Eo '(^|, )libpellandraipc1 \(>= [^)]+\)' <<<"$depends" | sed 's/.*(>= //; s/)$//') ||
    fail "the package of a program built against the library does not depend on a version of libpellandraipc1: $depends"
dpkg --compare-versions "$needed" le "$version" ||
    fail "the package of the host program asks for libpellandraipc1 $needed, later than the $version it was built against"

step "remove the packages"
# `dpkg -r`, not purge: the packages have no configuration file and no
# maintainer script, so nothing of them is left for a purge.
dpkg -r "${package_names[@]}" || fail "dpkg -r ${package_names[*]} failed"
package_installed=0
listing=$(dpkg -l) || fail "dpkg -l failed"
for name in "${package_names[@]}"; do
    # A line in state "un" (unknown, not installed) is no trace.
    shown=$(awk -v n="$name" '($2 == n || index($2, n ":") == 1) && $1 != "un"' <<<"$listing")
    [ -z "$shown" ] || fail "dpkg -l still shows $name after dpkg -r: $shown"
done
echo "ok: dpkg -l shows none of ${package_names[*]}"
[ ! -e /usr/bin/pellandra ] || fail "/usr/bin/pellandra is still there"
[ ! -e "$system_library" ] || fail "$system_library is still there"

echo
echo "check-install: all checks passed ($(cd "$build_dir" && echo "${deb_files[@]##*/}"))"
