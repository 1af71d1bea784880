# shellcheck shell=bash
# Shell functions that the scripts share; each script sources this file and
# runs under `set -euo pipefail`.
#
# No program's listing is piped into a reader that may stop before its end
# (`grep -q`, `grep -m`, `head`): once such a reader has seen enough, the
# program dies of SIGPIPE, and under pipefail the check fails at random, or,
# negated, passes at random. A listing is taken whole into a variable first,
# its program's status is checked, and then it is searched with has_line.

# has_line TEXT PATTERN: whether a line of TEXT matches the extended regular
# expression PATTERN. A pattern that grep refuses ends the script: a broken
# pattern must not pass a negated check.
has_line() {
    local status=0
    grep -Eq -- "$2" <<<"$1" || status=$?
    case $status in
    0 | 1) return "$status" ;;
    *)
        echo "has_line: grep refused the pattern '$2' (status $status)" >&2
        exit 2
        ;;
    esac
}

# package_installed NAME: whether the Debian package NAME is installed, for
# any of its architectures. A package dpkg does not know is not installed.
package_installed() {
    local status
    status=$(dpkg-query -W -f='${Status}\n' "$1" 2>/dev/null) || return 1
    has_line "$status" '^install ok installed$'
}

# install_packages PURPOSE PACKAGE...: installs those of the Debian packages
# that are missing, with apt-get, as root. Another user is shown the one
# apt-get line to run as root, and the script ends with status 1. PURPOSE,
# which may be empty, says in the messages what the packages are for.
install_packages() {
    local purpose=${1:+ for $1} package missing=()
    shift
    for package in "$@"; do
        if ! package_installed "$package"; then
            missing+=("$package")
        fi
    done
    [ "${#missing[@]}" -gt 0 ] || return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing packages$purpose: ${missing[*]}" >&2
        echo "Run this once as root, then try again:" >&2
        echo "  sudo apt-get update && sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
        exit 1
    fi
    echo "Installing$purpose: ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# toolchain_digest FILE: the SHA-256 digest of a CMake toolchain file together
# with the files it includes from its own folder
# (include(${CMAKE_CURRENT_LIST_DIR}/NAME)), for the stamps of the builds made
# with it: a change to the shared body of cmake/mingw-w64-*.cmake counts as
# one to each of them.
toolchain_digest() {
    local file=$1 folder names name files
    folder=$(dirname "$file")
    names=$(sed -n 's|^[[:space:]]*include([[:space:]]*${CMAKE_CURRENT_LIST_DIR}/\([^)[:space:]]*\)[[:space:]]*)[[:space:]]*$|\1|p' "$file") ||
        return 1
    files=("$file")
    for name in $names; do
        files+=("$folder/$name")
    done
    cat "${files[@]}" | sha256sum | cut -d' ' -f1
}

# fail MESSAGE: ends a check script, saying which one failed and why.
fail() {
    echo "$(basename "$0" .sh): FAIL: $*" >&2
    exit 1
}

# check_library_exports LIBRARY EXPORTS: only the C ABI leaves the library,
# exactly the functions that EXPORTS names (the PellandraIPC.exports of a
# build folder, which cmake/Exports.cmake reads from the public header), and
# nng is linked in statically: the library needs and loads no libnng, and
# none of nng's symbols is visible, defined or wanted. Calls fail.
check_library_exports() {
    local library=$1 exports=$2 expected symbols defined exported foreign missing dynamic loaded
    expected=$(sort "$exports") || fail "cannot read the exported functions from $exports"
    [ -n "$expected" ] || fail "$exports names no function"
    symbols=$(nm -D "$library") || fail "nm cannot read the symbols of $library"
    defined=$(nm -D --defined-only "$library") || fail "nm cannot read the symbols of $library"
    exported=$(awk '{ print $3 }' <<<"$defined" | sort)
    foreign=$(comm -13 <(echo "$expected") <(echo "$exported"))
    [ -z "$foreign" ] || fail "$library exports more than the C ABI: $foreign"
    missing=$(comm -23 <(echo "$expected") <(echo "$exported"))
    [ -z "$missing" ] || fail "$library does not export ${missing//$'\n'/ }"
    ! has_line "$symbols" ' (nng|nn|nni)_' || fail "$library shows nng's symbols"
    dynamic=$(readelf -d "$library") || fail "readelf cannot read $library"
    ! has_line "$dynamic" 'NEEDED.*libnng' ||
        fail "$library needs a shared libnng: $(grep NEEDED <<<"$dynamic")"
    loaded=$(ldd "$library") || fail "ldd cannot tell what $library loads"
    ! has_line "$loaded" 'libnng' || fail "$library loads a shared libnng: $loaded"
}
