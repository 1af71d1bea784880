#!/usr/bin/env bash
# Cross-builds PellandraIPC.dll, its import library, pellandra.exe and the
# tests for 64-bit or 32-bit Windows, from the same source as the Linux build:
#
#   scripts/build-windows.sh [--arch x86_64|i686] [--test] [--package]
#
# It installs the mingw-w64 toolchain and wine from Debian's packages (as
# root; otherwise it prints the apt line), builds nng (scripts/build-nng.sh,
# with the Windows patches of patches/nng-windows/ after the project's) and
# mbed TLS statically from Debian's sources, and GoogleTest from
# the sources Debian's googletest package installs, all into
# BUILD/deps/. The project is then configured into BUILD with
# cmake/mingw-w64-ARCH.cmake and wine as the emulator that runs its programs.
#
#   --arch     x86_64 (the default): 64-bit Windows, BUILD is build-windows/;
#              i686: 32-bit Windows (x86), BUILD is build-windows-i686/, its
#              programs run by wine's 32-bit loader in a 64-bit prefix, as
#              32-bit programs run on 64-bit Windows (WoW64).
#              PELLANDRA_WINDOWS_BUILD_DIR names another BUILD.
#   --test     boots a fresh wine prefix under BUILD, starts a persistent
#              wineserver, runs CTest under wine and stops it. When the other
#              architecture's default build folder holds its test hosts, the
#              suite includes exchanges between the two architectures' DLLs.
#   --package  makes the two ZIPs (cpack -G ZIP) in BUILD:
#              PellandraIPC-VERSION-SYSTEM.zip (SYSTEM win64, or win32 for
#              i686), the DLL and the command (stripped, with version
#              resources), the import libraries, the header, the pkg-config
#              file, the CMake package, the examples, the README, the licence
#              and the third-party notices; and
#              PellandraIPC-VERSION-SYSTEM-symbols.zip, their symbol files.
#              It then checks them as a Windows developer uses them
#              (check_packages below).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source "$root/scripts/lib/checks.sh"

usage() {
    echo "usage: $0 [--arch x86_64|i686] [--test] [--package]" >&2
    exit 2
}

architecture=x86_64
run_tests=false
make_package=false
while [ "$#" -gt 0 ]; do
    case $1 in
    --arch)
        [ "$#" -ge 2 ] || usage
        architecture=$2
        shift
        ;;
    --test) run_tests=true ;;
    --package) make_package=true ;;
    *) usage ;;
    esac
    shift
done

# What differs between the architectures: the toolchain, the build folder,
# the packages, wine's loader, the PE machine type and CPack's system name.
case $architecture in
x86_64)
    default_build_dir=$root/build-windows
    other_build_dir=$root/build-windows-i686
    toolchain_packages=(g++-mingw-w64-x86-64-posix)
    wine_packages=(wine64 wine)
    # The 64-bit loader itself: the wine wrapper would ask for wine32 on every start.
    wine=/usr/lib/wine/wine64
    machine=i386:x86-64
    package_system=win64
    ;;
i686)
    default_build_dir=$root/build-windows-i686
    other_build_dir=$root/build-windows
    toolchain_packages=(g++-mingw-w64-i686-posix)
    # The 32-bit loader, in the same 64-bit prefix that wine64 boots.
    wine_packages=(wine64 wine wine32:i386)
    wine=/usr/lib/wine/wine
    machine=i386
    package_system=win32
    ;;
*)
    echo "$0: unknown architecture '$architecture': x86_64 or i686" >&2
    usage
    ;;
esac
triplet=$architecture-w64-mingw32
build_dir=${PELLANDRA_WINDOWS_BUILD_DIR:-$default_build_dir}
deps_dir=$build_dir/deps
prefix=$deps_dir/prefix
nng_prefix=$deps_dir/nng
toolchain=$root/cmake/mingw-w64-$architecture.cmake
jobs=$(nproc 2>/dev/null || echo 2)
if [ "$jobs" -gt 8 ]; then
    jobs=8
fi

mbedtls_version=$(dpkg-query -W -f='${Version}' libmbedtls-dev 2>/dev/null || true)
mbedtls_version=${mbedtls_version:-2.28.3-1}

say() { printf '\n-- %s (%s)\n' "$1" "$(date -u +%H:%M:%S)"; }

# A digest of everything the build of mbed TLS and GoogleTest depends on, so
# that they are built again exactly when one of them changes.
inputs_digest() {
    {
        echo "$@"
        toolchain_digest "$toolchain"
        cat "$0"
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
    # The other architecture's hosts, when its build is there (CI builds
    # x86_64 first): the suite then exchanges between 32-bit and 64-bit hosts.
    local other_helpers=$other_build_dir/tests/helpers
    if [ -f "$other_helpers/win32_dll_host.exe" ] && [ -f "$other_helpers/PellandraIPC.dll" ]; then
        echo "the tests exchange with the hosts of $other_helpers"
    else
        echo "no build for the other architecture in $other_build_dir: no exchanges with its hosts"
        other_helpers=
    fi
    cmake -S "$root" -B "$build_dir" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DPELLANDRA_OTHER_ARCHITECTURE_HELPERS="$other_helpers" \
        -DPELLANDRA_WINDOWS_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" \
        -DPELLANDRA_NNG_ROOT="$nng_prefix" \
        -DCMAKE_CROSSCOMPILING_EMULATOR="$wine" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLANDRA_BUILD_BENCHMARKS=OFF
    cmake --build "$build_dir" -j "$jobs"
}

# The DLL is built for the architecture's machine, exports exactly the public
# header's functions (PellandraIPC.exports, which the build read from it),
# undecorated (no leading underscore, no @N of stdcall on 32-bit Windows),
# and imports only system libraries: no runtime DLL has to travel with it.
check_library() {
    local dll=$build_dir/PellandraIPC.dll header headers exported expected imported
    header=$("$triplet-objdump" -f "$dll") && headers=$("$triplet-objdump" -p "$dll") || {
        echo "objdump cannot read $dll" >&2
        exit 1
    }
    if ! has_line "$header" "^architecture: $machine,"; then
        printf 'PellandraIPC.dll is not built for %s:\n%s\n' "$machine" "$header" >&2
        exit 1
    fi
    exported=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$headers" | sed -n '/Table/!s/^.*\] //p' | sort)
    expected=$(sort "$build_dir/PellandraIPC.exports") || {
        echo "the build folder names no exported functions" >&2
        exit 1
    }
    if [ -z "$expected" ] || [ "$exported" != "$expected" ]; then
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
    echo "PellandraIPC.dll ($machine) exports" $exported
    echo "and imports" $imported
    # The command links the library's internal units as the DLL has them,
    # compiled with its export mark, and still exports nothing.
    local command=$build_dir/tools/pellandra/pellandra.exe command_headers command_exported
    command_headers=$("$triplet-objdump" -p "$command") || {
        echo "objdump cannot read $command" >&2
        exit 1
    }
    command_exported=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$command_headers" |
        sed -n '/Table/!s/^.*\] //p')
    if [ -n "$command_exported" ]; then
        printf 'pellandra.exe exports what only the DLL may:\n%s\n' "$command_exported" >&2
        exit 1
    fi
}

# has_text TEXT FIXED: whether TEXT holds the fixed string FIXED.
has_text() {
    local status=0
    grep -Fq -- "$2" <<<"$1" || status=$?
    [ "$status" -le 1 ] || fail "grep failed (status $status)"
    return "$status"
}

# The project's one version, as CMake holds it.
project_version() {
    local version
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")
    [ -n "$version" ] || fail "$build_dir/CMakeCache.txt holds no project version"
    echo "$version"
}

# The version resource of a program, read back with windres: the project's
# version in each version field, the program's own file name and the
# product's name and copyright; pellandra.exe also has its manifest (as the
# caller, without elevation).
check_version_resource() {
    local program=$1 version=$2 name resources field
    name=$(basename "$program")
    resources=$("$triplet-windres" -i "$program" -O rc 2>&1) ||
        fail "windres cannot read the resources of $program: $resources"
    local numbers=${version//./, }
    for field in "FILEVERSION $numbers, 0" "PRODUCTVERSION $numbers, 0" \
        "VALUE \"FileVersion\", \"$version\"" "VALUE \"ProductVersion\", \"$version\"" \
        'VALUE "ProductName", "PellandraIPC"' "VALUE \"OriginalFilename\", \"$name\"" \
        'VALUE "LegalCopyright", "Copyright (c) 2026 the PellandraIPC authors' 'VALUE "FileDescription", "'; do
        has_text "$resources" "$field" || fail "$program: its version resource has no $field: $resources"
    done
    if [ "${name##*.}" = exe ]; then
        for field in '1 24 /* RT_MANIFEST */' 'requestedExecutionLevel level=""asInvoker""' \
            'supportedOS Id=""{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}""' '>UTF-8</activeCodePage>'; do
            has_text "$resources" "$field" || fail "$program: its manifest has no $field: $resources"
        done
    fi
    echo "ok: $name has the version resource of $version"
}

# Wine runs with a prefix of its own under the build folder, booted afresh,
# and one wineserver kept alive for the whole test run: a program then
# starts in a tenth of a second instead of half a second.
export WINEPREFIX=$build_dir/wine-prefix
# A 64-bit prefix for both architectures: it runs 32-bit programs too.
export WINEARCH=win64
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

# The test output that the last CTest run of the build folder logged, one
# line per test: "NUMBER LINES SECONDS", where LINES counts the lines the test
# printed and SECONDS is its run time; both are "-" when the log holds no
# whole output for the test.
logged_test_outputs() {
    awk '
        !inside && /^[0-9]+\/[0-9]+ Test: / {
            number = $1; sub(/\/.*/, "", number)
            name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name)
            next
        }
        !inside && number != "" && $0 == "Output:" { getline; inside = 1; lines = 0; next }
        inside && /<end of output>$/ { lines += ($0 != "<end of output>"); inside = 0; ended = 1; next }
        inside && index($0, "\"" name "\" end time: ") == 1 { print number, "-", "-"; inside = 0; number = ""; next }
        inside { lines++; next }
        ended && /^Test time = / { print number, lines, $4; ended = 0; number = "" }
    ' "$1"
}

# Why each test of a CTest run failed, from its summary: "NUMBER REASON", the
# reason as CTest gives it (Failed, Timeout, SEGFAULT, Not Run, ...).
failure_reasons() {
    awk '
        /^The following tests FAILED:/ { listing = 1; next }
        listing && /^[ \t]+[0-9]+ - / { reason = $0; sub(/^.*\(/, "", reason); sub(/\)$/, "", reason); print $1, reason; next }
        listing { listing = 0 }
    ' "$1"
}

# A test name as a CTest regular expression that matches that name alone.
exact_test_pattern() {
    printf '^%s$' "$(sed 's/[][\\^$.|?*+(){}]/\\&/g' <<<"$1")"
}

# Under wine a test program now and then never starts: the test fails at once
# and prints nothing at all, not even the first line of the test framework.
# Such a test, and only such a test, runs once more on its own, and its second
# run decides. Any test that failed with output, ran into its time-out or
# could not be started by CTest at all (Not Run) fails the step as it is: an
# ordinary failure is never run again.
run_wine_tests() {
    local temporary=$build_dir/Testing/Temporary
    local console=$build_dir/wine-tests.log status=0
    rm -f "$temporary/LastTestsFailed.log" "$temporary/LastTest.log"
    ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 900 \
        --output-log "$console" || status=$?
    [ "$status" -ne 0 ] || return 0

    local failed
    if ! failed=$(sort -t: -k1,1n "$temporary/LastTestsFailed.log") || [ -z "$failed" ]; then
        echo "CTest failed (status $status) and named no failed test" >&2
        return 1
    fi
    # The first run's log, kept: the reruns write their own.
    cp "$temporary/LastTest.log" "$build_dir/wine-tests-first-run.log"
    local outputs reasons number lines seconds reason name verdict=0
    outputs=$(logged_test_outputs "$build_dir/wine-tests-first-run.log")
    reasons=$(failure_reasons "$console")
    local -A printed elapsed why
    while read -r number lines seconds; do
        [ -n "$number" ] || continue
        printed[$number]=$lines
        elapsed[$number]=$seconds
    done <<<"$outputs"
    while read -r number reason; do
        [ -n "$number" ] || continue
        why[$number]=$reason
    done <<<"$reasons"

    local reruns=()
    while IFS=: read -r number name; do
        lines=${printed[$number]:--}
        seconds=${elapsed[$number]:--}
        reason=${why[$number]:-unknown}
        if [ "$lines" = 0 ] && [ "$reason" != Timeout ] && [ "$reason" != "Not Run" ]; then
            echo "wine tests: $name failed ($reason) after $seconds s without printing anything:" \
                "its program did not start under wine; running it once more"
            reruns+=("$name")
        elif [ "$lines" = - ]; then
            echo "wine tests: $name failed ($reason) and its output was not logged: not run again"
            verdict=1
        else
            echo "wine tests: $name failed ($reason) after $seconds s with $lines lines of output: not run again"
            verdict=1
        fi
    done <<<"$failed"

    for name in "${reruns[@]}"; do
        echo "wine tests: running $name once more, as its program did not start"
        if ctest --test-dir "$build_dir" --output-on-failure --timeout 900 --no-tests=error \
            -R "$(exact_test_pattern "$name")"; then
            echo "wine tests: $name passed when run once more"
        else
            echo "wine tests: $name failed again" >&2
            verdict=1
        fi
    done
    return "$verdict"
}

run_test_suite() {
    local started status=0
    started=$(date +%s)
    start_wine
    trap stop_wine EXIT
    echo "wine prefix booted in $(($(date +%s) - started)) s"
    run_wine_tests || status=$?
    stop_wine
    trap - EXIT
    return "$status"
}

# ---------------------------------------------------------------------------
# The ZIPs, checked as a Windows developer uses them: unpacked into a folder
# of their own after the build's staging folder is gone, so that nothing can
# lean on the build machine's paths.

# package_file_list ZIP: the files a ZIP holds, one a line, sorted.
package_file_list() {
    local listing
    listing=$(unzip -Z1 "$1") || fail "unzip cannot list $1"
    grep -v '/$' <<<"$listing" | sort
}

# The debug link of a shipped program names its symbol file and holds that
# file's CRC-32; gdb, with the symbol file beside the program, reads the
# source line of one of its functions, and without it reads none.
check_debug_link() {
    local program=$1 symbol_file=$2 function_names=$3 work=$4
    local name sections link size stored computed trailer
    name=$(basename "$program")
    mkdir -p "$work"
    sections=$("$triplet-objdump" -h "$program") || fail "objdump cannot read $program"
    ! has_line "$sections" ' \.debug_' || fail "$program still holds debug information"
    "$triplet-objcopy" --dump-section .gnu_debuglink="$work/$name.link" "$program" "$work/$name.scratch" ||
        fail "$program has no debug link"
    link=$(tr '\0' '\n' <"$work/$name.link" | sed -n 1p)
    [ "$link" = "$name.debug" ] || fail "the debug link of $program names '$link', not $name.debug"
    size=$(stat -c %s "$work/$name.link")
    stored=$(od -An -tx4 -j $((size - 4)) -N4 "$work/$name.link" | tr -d ' ')
    # gzip's trailer holds the same CRC-32 of its input, then its length.
    trailer=$(gzip -c "$symbol_file" | tail -c 8 | od -An -tx4)
    read -r computed _ <<<"$trailer"
    [ -n "$stored" ] && [ "$stored" = "$computed" ] ||
        fail "the debug link of $program holds CRC $stored, $symbol_file has $computed"

    local alone=$work/without-symbols beside=$work/with-symbols lines commands=()
    mkdir -p "$alone" "$beside"
    cp "$program" "$alone/"
    cp "$program" "$symbol_file" "$beside/"
    for function_name in $function_names; do
        commands+=(-ex "info line $function_name")
    done
    lines=$(gdb -nx -batch "${commands[@]}" "$alone/$name" 2>&1) || true
    ! has_line "$lines" '^Line [0-9]+ of "' || fail "gdb reads source lines of $name without its symbol file: $lines"
    # gdb ends with a failure when one of the names is not a function there.
    lines=$(gdb -nx -batch "${commands[@]}" "$beside/$name" 2>&1) || true
    ! has_line "$lines" 'CRC mismatch' || fail "gdb refuses the symbol file of $name: $lines"
    has_line "$lines" "^Line [0-9]+ of \"$root/(src|tools)/" ||
        fail "gdb reads no source line of $name with its symbol file beside it: $lines"
    echo "ok: $name is stripped and links $link (CRC $stored); gdb reads: $(grep -m1 '^Line ' <<<"$lines")"
}

# An exchange between example hosts under wine: a plain message (logged and
# dropped), then the suicide instruction, which ends the receiver through its
# final function. A send before the receiver is up fails at once, so the
# first one is sent again until the receiver takes it.
run_wine_exchange() {
    local label=$1 sender=$2 receiver=$3 channel output receiver_pid attempt delivered=0 status=0
    channel="pellandra-zip-$$-$(basename "$(dirname "$sender")")"
    output=$build_dir/package-check/$channel.out
    timeout 300 "$wine" "$receiver" "$channel" >"$output" 2>&1 &
    receiver_pid=$!
    for attempt in $(seq 1 100); do
        if "$wine" "$sender" "$channel" example.greeting "hello from the ZIP" >"$output.send" 2>&1; then
            delivered=1
            break
        fi
        kill -0 "$receiver_pid" 2>/dev/null || fail "$label: the receiver ended before it got a message: $(cat "$output")"
        sleep 0.2
    done
    if [ "$delivered" -ne 1 ]; then
        kill "$receiver_pid" 2>/dev/null || true
        fail "$label: no message delivered after $attempt attempts: $(cat "$output.send")"
    fi
    "$wine" "$sender" "$channel" PellandraInstruction_Suicide >"$output.send" 2>&1 || {
        kill "$receiver_pid" 2>/dev/null || true
        fail "$label: the suicide instruction was not delivered: $(cat "$output.send")"
    }
    wait "$receiver_pid" || status=$?
    [ "$status" -eq 0 ] || fail "$label: the receiver ended with status $status: $(cat "$output")"
    has_line "$(tr -d '\r' <"$output")" "^receiver: suicide instruction received on $channel\$" ||
        fail "$label: the receiver did not report the suicide instruction: $(cat "$output")"
    echo "ok: $label: $(tr -d '\r' <"$output" | tr '\n' ' ')"
}

check_packages() {
    local version name package symbols work unpacked symbol_tree files file
    version=$(project_version)
    name=PellandraIPC-$version-$package_system
    package=$build_dir/$name.zip
    symbols=$build_dir/$name-symbols.zip
    rm -f "$package" "$symbols"
    (cd "$build_dir" && cpack -G ZIP)
    [ -f "$package" ] && [ -f "$symbols" ] || fail "cpack made no $package and $symbols"

    work=$build_dir/package-check
    rm -rf "$work" "$build_dir/_CPack_Packages"
    unpacked=$work/$name
    symbol_tree=$work/$name-symbols
    mkdir -p "$unpacked" "$symbol_tree"
    unzip -q "$package" -d "$unpacked"
    unzip -q "$symbols" -d "$symbol_tree"

    files=$(package_file_list "$package")
    echo "$name.zip:"
    sed 's/^/  /' <<<"$files"
    local required=(README.txt LICENSE.txt THIRD-PARTY-NOTICES.txt bin/PellandraIPC.dll bin/pellandra.exe
        include/PellandraIPC.h include/PellandraIPCVersion.h lib/libPellandraIPC.dll.a
        lib/pkgconfig/pellandraipc.pc lib/cmake/PellandraIPC/PellandraIPCConfig.cmake
        lib/cmake/PellandraIPC/PellandraIPCConfigVersion.cmake lib/cmake/PellandraIPC/PellandraIPCTargets.cmake
        examples/sender.c examples/receiver.c examples/CMakeLists.txt examples/Makefile)
    # Microsoft's form of the import library, for both machines, wherever
    # LLVM's dlltool could make it.
    if command -v llvm-dlltool >/dev/null; then
        required+=(lib/PellandraIPC.lib)
    fi
    for file in "${required[@]}"; do
        has_line "$files" "^${file//./\\.}\$" || fail "$name.zip has no $file"
    done
    ! has_line "$files" '\.debug$|^share/' || fail "$name.zip holds symbol files or a Debian layout"
    cmp -s "$unpacked/LICENSE.txt" "$root/LICENSE" && cmp -s "$unpacked/THIRD-PARTY-NOTICES.txt" "$root/THIRD-PARTY-NOTICES" ||
        fail "$name.zip does not ship the licence and the notices of the source"
    files=$(package_file_list "$symbols")
    echo "$name-symbols.zip:"
    sed 's/^/  /' <<<"$files"
    [ "$files" = $'bin/PellandraIPC.dll.debug\nbin/pellandra.exe.debug' ] ||
        fail "$name-symbols.zip holds not just the two symbol files"

    for file in bin/PellandraIPC.dll bin/pellandra.exe; do
        check_version_resource "$unpacked/$file" "$version"
    done
    check_debug_link "$unpacked/bin/PellandraIPC.dll" "$symbol_tree/bin/PellandraIPC.dll.debug" \
        PellandraMessage_SendMessage "$work/debug-dll"
    check_debug_link "$unpacked/bin/pellandra.exe" "$symbol_tree/bin/pellandra.exe.debug" \
        "main wmain" "$work/debug-exe"

    # The example hosts, built against the unpacked ZIP alone, once through
    # pkg-config and once through the CMake package (a Debug build, which
    # takes the package's one configuration).
    local pc_flags made=$work/examples-pkg-config built=$work/examples-cmake
    pc_flags=$(PKG_CONFIG_LIBDIR=$unpacked/lib/pkgconfig PKG_CONFIG_PATH= pkg-config --cflags --libs pellandraipc) ||
        fail "pkg-config does not find pellandraipc in $unpacked/lib/pkgconfig"
    has_text "$pc_flags" "-I$unpacked/lib/pkgconfig/../../include" || fail "pkg-config gives $pc_flags"
    echo "pkg-config: $pc_flags"
    cp -r "$unpacked/examples" "$made"
    PKG_CONFIG_LIBDIR=$unpacked/lib/pkgconfig PKG_CONFIG_PATH= make -C "$made" \
        CC="$triplet-gcc-posix" CFLAGS="-O2 -Wall -Wextra -Werror" >"$made.log" 2>&1 ||
        fail "building the examples with pkg-config failed: $(cat "$made.log")"
    cmake -S "$unpacked/examples" -B "$built" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DPELLANDRA_WINDOWS_PREFIX="$unpacked" -DCMAKE_PREFIX_PATH="$unpacked" -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >"$built.log" 2>&1 &&
        cmake --build "$built" >>"$built.log" 2>&1 ||
        fail "building the examples with the CMake package failed: $(cat "$built.log")"
    local found
    found=$(sed -n 's/^PellandraIPC_DIR:PATH=//p' "$built/CMakeCache.txt")
    [ "$found" = "$unpacked/lib/cmake/PellandraIPC" ] || fail "CMake found the package in '$found'"
    local program imports
    for program in "$made"/{sender,receiver}.exe "$built"/{sender,receiver}.exe; do
        imports=$("$triplet-objdump" -p "$program") || fail "objdump cannot read $program"
        has_line "$imports" 'DLL Name: PellandraIPC\.dll$' || fail "$program does not import PellandraIPC.dll"
        cp "$unpacked/bin/PellandraIPC.dll" "$(dirname "$program")/"
    done
    echo "ok: the examples build against $name.zip with pkg-config and with the CMake package"

    # A host linked by Microsoft's rules: clang for the MSVC target, lld-link
    # and the short import library, with no C runtime at all.
    local msvc=$work/msvc-host msvc_built=false
    if [ -f "$unpacked/lib/PellandraIPC.lib" ] && command -v clang >/dev/null && command -v lld-link >/dev/null; then
        mkdir -p "$msvc"
        cat >"$msvc/host.c" <<'HOST'
#include <PellandraIPC.h>

/* The entry point of a program without a C runtime: exit status 0 when the
 * library wrote a time value. */
int entry(void) {
    char timeValue[PELLANDRA_TIME_VALUE_BUFFER_SIZE];
    return PellandraMessage_GetTimeValue(timeValue, sizeof timeValue) > 0 ? 0 : 1;
}
HOST
        clang --target="$architecture-pc-windows-msvc" -ffreestanding -Wall -Werror -I"$unpacked/include" \
            -c "$msvc/host.c" -o "$msvc/host.obj" >"$msvc.log" 2>&1 &&
            lld-link /nologo /entry:entry /subsystem:console /nodefaultlib /out:"$msvc/host.exe" \
                "$msvc/host.obj" "$unpacked/lib/PellandraIPC.lib" >>"$msvc.log" 2>&1 ||
            fail "linking a host with lld-link and PellandraIPC.lib failed: $(cat "$msvc.log")"
        imports=$("$triplet-objdump" -p "$msvc/host.exe") || fail "objdump cannot read $msvc/host.exe"
        has_line "$imports" 'DLL Name: PellandraIPC\.dll$' || fail "the lld-link host does not import PellandraIPC.dll"
        cp "$unpacked/bin/PellandraIPC.dll" "$msvc/"
        msvc_built=true
        echo "ok: a host links with lld-link and lib/PellandraIPC.lib"
    else
        echo "no lib/PellandraIPC.lib, clang or lld-link: the MSVC-style link is not tried"
    fi

    # The examples' exchange under wine, with a secret that the unpacked
    # command makes.
    start_wine
    trap stop_wine EXIT
    # The command makes the secret's folder too, open to the user alone.
    PELLANDRA_SECRET_FILE=$(winepath -w "$work/secret/envelope-secret") || fail "winepath failed"
    export PELLANDRA_SECRET_FILE
    "$wine" "$unpacked/bin/pellandra.exe" secret generate "$PELLANDRA_SECRET_FILE" >"$work/secret.log" 2>&1 ||
        fail "the unpacked pellandra.exe made no secret: $(cat "$work/secret.log")"
    run_wine_exchange "ZIP: pkg-config-built sender to CMake-built receiver" \
        "$made/sender.exe" "$built/receiver.exe"
    run_wine_exchange "ZIP: CMake-built sender to pkg-config-built receiver" \
        "$built/sender.exe" "$made/receiver.exe"
    if $msvc_built; then
        "$wine" "$msvc/host.exe" >"$msvc.run" 2>&1 || fail "the lld-link host failed under wine: $(cat "$msvc.run")"
        echo "ok: the lld-link host ran under wine"
    fi
    unset PELLANDRA_SECRET_FILE
    stop_wine
    trap - EXIT
}

say "packages"
# wine32 is an i386 package: dpkg must know that architecture before apt
# lists its packages.
if [[ " ${wine_packages[*]} " == *" wine32:i386 "* ]] && ! package_installed wine32:i386 &&
    ! has_line "$(dpkg --print-foreign-architectures)" '^i386$'; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "wine32 needs the i386 architecture; run this once as root, then try again:" >&2
        echo "  sudo dpkg --add-architecture i386" >&2
        exit 1
    fi
    echo "Adding the i386 architecture for wine32"
    dpkg --add-architecture i386
fi
install_packages "" "${toolchain_packages[@]}" "${wine_packages[@]}" dpkg-dev cmake zip unzip googletest libcli11-dev locales \
    gdb llvm lld clang pkg-config
[ -x "$wine" ] || wine=$(command -v wine)
say "nng, mbed TLS and GoogleTest for Windows ($architecture)"
build_dependencies
say "PellandraIPC for Windows ($architecture)"
configure_and_build
check_library
bash "$root/scripts/third-party-notices.sh" --check
for program in "$build_dir/PellandraIPC.dll" "$build_dir/tools/pellandra/pellandra.exe"; do
    check_version_resource "$program" "$(project_version)"
done
if $make_package; then
    say "package"
    check_packages
fi
if $run_tests; then
    say "tests under wine"
    run_test_suite
fi
say "done"
