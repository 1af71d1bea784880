#!/usr/bin/env bash
# Cross-builds PellandraIPC.dll, its import library, pellandra.exe and the
# tests for 64-bit Windows, from the same source as the Linux build:
#
#   scripts/build-windows.sh [--test] [--package]
#
# It installs the mingw-w64 toolchain and wine from Debian's packages (as
# root; otherwise it prints the apt line), builds nng (scripts/build-nng.sh,
# with the Windows patches of patches/nng-windows/ after the project's) and
# mbed TLS statically from Debian's sources, and GoogleTest from
# the sources Debian's googletest package installs, all into
# build-windows/deps/. The project is then configured into build-windows/
# with cmake/mingw-w64-x86_64.cmake and wine as the emulator that runs its
# programs.
#
#   --test     boots a fresh wine prefix under build-windows/, starts a
#              persistent wineserver, runs CTest under wine and stops it.
#   --package  makes the ZIP of the DLL, import library, header, command and
#              README (cpack -G ZIP) in build-windows/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source "$root/scripts/lib/checks.sh"

run_tests=false
make_package=false
for argument in "$@"; do
    case $argument in
    --test) run_tests=true ;;
    --package) make_package=true ;;
    *)
        echo "usage: $0 [--test] [--package]" >&2
        exit 2
        ;;
    esac
done

build_dir=${PELLANDRA_WINDOWS_BUILD_DIR:-$root/build-windows}
deps_dir=$build_dir/deps
prefix=$deps_dir/prefix
nng_prefix=$deps_dir/nng
toolchain=$root/cmake/mingw-w64-x86_64.cmake
jobs=$(nproc 2>/dev/null || echo 2)
if [ "$jobs" -gt 8 ]; then
    jobs=8
fi

mbedtls_version=$(dpkg-query -W -f='${Version}' libmbedtls-dev 2>/dev/null || true)
mbedtls_version=${mbedtls_version:-2.28.3-1}

say() { printf '\n-- %s (%s)\n' "$1" "$(date -u +%H:%M:%S)"; }

install_packages() {
    local packages=(g++-mingw-w64-x86-64-posix wine64 wine dpkg-dev cmake zip googletest libcli11-dev)
    local missing=()
    for package in "${packages[@]}"; do
        if ! package_installed "$package"; then
            missing+=("$package")
        fi
    done
    if [ "${#missing[@]}" -eq 0 ]; then
        return
    fi
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing packages: ${missing[*]}" >&2
        echo "Run this once as root, then try again:" >&2
        echo "  sudo apt-get update && sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
        exit 1
    fi
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# A digest of everything the build of mbed TLS and GoogleTest depends on, so
# that they are built again exactly when one of them changes.
inputs_digest() {
    {
        echo "$@"
        cat "$toolchain" "$0"
    } | sha256sum | cut -d' ' -f1
}

cmake_dependency() {
    local name=$1 source=$2
    shift 2
    local log=$deps_dir/$name.log
    if ! {
        cmake -S "$source" -B "$deps_dir/build/$name" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
            -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" &&
            cmake --build "$deps_dir/build/$name" -j "$jobs" &&
            cmake --install "$deps_dir/build/$name"
    } >"$log" 2>&1; then
        tail -40 "$log" >&2
        echo "building $name for Windows failed; the whole log is $log" >&2
        exit 1
    fi
    echo "built $name"
}

build_dependencies() {
    # nng: the project's own build (our patches, then the Windows ones), which
    # stays as it is while its inputs do.
    PELLANDRA_NNG_JOBS=$jobs bash "$root/scripts/build-nng.sh" --toolchain "$toolchain" \
        --prefix "$nng_prefix" --build-dir "$deps_dir/nng-build" \
        --extra-patches "$root/patches/nng-windows" --cmake-option -DNNG_ENABLE_HTTP=OFF

    local digest stamp=$prefix/.inputs
    digest=$(inputs_digest "$mbedtls_version")
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$digest" ]; then
        echo "mbed TLS and GoogleTest are up to date in $prefix"
        return
    fi
    rm -rf "$deps_dir/build" "$prefix"

    local mbedtls_source
    bash "$root/scripts/fetch-debian-source.sh" mbedtls "$mbedtls_version" "$root/.deps/mbedtls"
    # The tree is named by the upstream version: no epoch, no Debian revision.
    mbedtls_source=${mbedtls_version#*:}
    mbedtls_source=$root/.deps/mbedtls/source/mbedtls-${mbedtls_source%-*}
    cmake_dependency mbedtls "$mbedtls_source" -DENABLE_TESTING=OFF -DENABLE_PROGRAMS=OFF \
        -DUSE_SHARED_MBEDTLS_LIBRARY=OFF -DUSE_STATIC_MBEDTLS_LIBRARY=ON -DMBEDTLS_FATAL_WARNINGS=OFF

    cmake_dependency googletest /usr/src/googletest -DBUILD_GMOCK=ON -Dgtest_disable_pthreads=OFF

    # CLI11 is headers only: Debian's serve the command's cross build as they are.
    mkdir -p "$prefix/include"
    cp -r /usr/include/CLI "$prefix/include/"

    echo "$digest" >"$stamp"
}

configure_and_build() {
    cmake -S "$root" -B "$build_dir" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DPELLANDRA_WINDOWS_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" \
        -DPELLANDRA_NNG_ROOT="$nng_prefix" \
        -DCMAKE_CROSSCOMPILING_EMULATOR="$wine" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLANDRA_BUILD_BENCHMARKS=OFF
    cmake --build "$build_dir" -j "$jobs"
}

# The DLL exports exactly the public header's functions, undecorated, and
# imports only system libraries: no runtime DLL has to travel with it.
check_library() {
    local dll=$build_dir/PellandraIPC.dll headers exported expected imported
    headers=$(x86_64-w64-mingw32-objdump -p "$dll") || {
        echo "objdump cannot read $dll" >&2
        exit 1
    }
    exported=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$headers" | sed -n '/Table/!s/^.*\] //p' | sort)
    # A declaration may break its line before the function's name.
    expected=$(awk '/^PELLANDRA_IPC_API /{ getline next_line; print $0 " " next_line }' \
        "$root/include/PellandraIPC.h" | grep -o '^PELLANDRA_IPC_API[^;(]*PellandraMessage_[A-Za-z0-9_]* *(' |
        grep -o 'PellandraMessage_[A-Za-z0-9_]*' | sort)
    if [ "$exported" != "$expected" ]; then
        printf 'PellandraIPC.dll exports:\n%s\nbut the header declares:\n%s\n' "$exported" "$expected" >&2
        exit 1
    fi
    imported=$(sed -n 's/^.*DLL Name: //p' <<<"$headers" | tr 'A-Z' 'a-z' | sort)
    for library in $imported; do
        case $library in
        kernel32.dll | advapi32.dll | bcrypt.dll | msvcrt.dll | ole32.dll | shell32.dll | ws2_32.dll) ;;
        *)
            echo "PellandraIPC.dll imports $library, which Windows does not bring" >&2
            exit 1
            ;;
        esac
    done
    echo "PellandraIPC.dll exports" $exported
    echo "and imports" $imported
}

# Wine runs with a prefix of its own under the build folder, booted afresh,
# and one wineserver kept alive for the whole test run: a program then
# starts in a tenth of a second instead of half a second.
export WINEPREFIX=$build_dir/wine-prefix
export WINEDEBUG=-all
# No Mono or Gecko: nothing here needs them, and there is no network to fetch them.
export WINEDLLOVERRIDES="mscoree,mshtml="

start_wine() {
    wineserver -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
    wineboot -i >"$build_dir/wineboot.log" 2>&1
    wineserver -w
    wineserver -p
    # Wine's own services start with the first program that needs them and
    # keep the standard handles it had; started here, they hold none of
    # CTest's, which CTest would otherwise wait on until a test's time-out.
    "$wine" wineboot </dev/null >>"$build_dir/wineboot.log" 2>&1
}

stop_wine() {
    wineserver -k 2>/dev/null || true
}

run_test_suite() {
    local started status=0
    started=$(date +%s)
    start_wine
    trap stop_wine EXIT
    echo "wine prefix booted in $(($(date +%s) - started)) s"
    # Under wine a test program now and then never starts (no output at all,
    # a hundredth of a second): a failed test is run once more, and a fault
    # that shows twice still fails the run.
    ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 900 \
        --repeat until-pass:2 || status=$?
    stop_wine
    trap - EXIT
    return "$status"
}

say "packages"
install_packages
# The 64-bit loader itself: the wine wrapper would ask for wine32 on every start.
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine)
say "nng, mbed TLS and GoogleTest for Windows"
build_dependencies
say "PellandraIPC for Windows"
configure_and_build
check_library
if $make_package; then
    say "package"
    (cd "$build_dir" && cpack -G ZIP)
fi
if $run_tests; then
    say "tests under wine"
    run_test_suite
fi
say "done"
