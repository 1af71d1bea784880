#!/usr/bin/env bash
# Writes THIRD-PARTY-NOTICES, the licence texts of everything that is linked
# into the shipped library and command, from the sources they came from:
#
#   scripts/third-party-notices.sh            write THIRD-PARTY-NOTICES
#   scripts/third-party-notices.sh --check    fail if it is not what the
#                                             sources give now
#
# The texts are taken from nng's and mbed TLS's source trees under .deps/
# (scripts/build-nng.sh and scripts/fetch-debian-source.sh unpack them) and
# from the copyright files of Debian's packages of the GCC runtime, the
# mingw-w64 runtime with winpthreads and CLI11.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/lib/checks.sh"

check=false
case ${1:-} in
--check) check=true ;;
"") ;;
*)
    echo "usage: $0 [--check]" >&2
    exit 2
    ;;
esac

# The one file a glob names, or the end of the script.
only_file() {
    local what=$1
    shift
    [ "$#" -eq 1 ] && [ -f "$1" ] || fail "no single $what: $*"
    echo "$1"
}

nng_licence=$(only_file "nng licence (run scripts/build-nng.sh)" "$root"/.deps/nng/source/nng-*/LICENSE.txt)
mbedtls_licence=$(only_file "mbed TLS licence (run scripts/build-windows.sh)" \
    "$root"/.deps/mbedtls/source/mbedtls-*/LICENSE)
nng_version=$(basename "$(dirname "$nng_licence")")
nng_version=${nng_version#nng-}
mbedtls_version=$(basename "$(dirname "$mbedtls_licence")")
mbedtls_version=${mbedtls_version#mbedtls-}
gcc_major=$(gcc -dumpversion)
gcc_major=${gcc_major%%.*}
gcc_copyright=$(only_file "copyright file of GCC $gcc_major" /usr/share/doc/gcc-"$gcc_major"-base/copyright)
gpl3=$(only_file "GPL-3 text" /usr/share/common-licenses/GPL-3)
mingw_copyright=$(only_file "copyright file of mingw-w64-x86-64-dev" /usr/share/doc/mingw-w64-x86-64-dev/copyright)
cli11_copyright=$(only_file "copyright file of libcli11-dev" /usr/share/doc/libcli11-dev/copyright)

# The GCC Runtime Library Exception, from its title to the end of its last
# section, as Debian's copyright file of GCC holds it.
runtime_exception=$(awk '
    /^GCC RUNTIME LIBRARY EXCEPTION$/ { inside = 1 }
    inside { print }
    inside && /^requirements of the license of GCC\.$/ { exit }
' "$gcc_copyright")
has_line "$runtime_exception" '^2\. No Weakening of GCC Copyleft\.$' ||
    fail "$gcc_copyright holds no whole GCC Runtime Library Exception"

rule() { printf '\n%s\n%s\n\n' "$(printf '=%.0s' {1..78})" "$1"; }

notices() {
    cat <<EOF
PellandraIPC third-party notices
================================

PellandraIPC itself is under the MIT licence (the file LICENSE). What it
ships links the following components; whoever passes the library or the
pellandra command on passes this file on with it.

  Component                  Licence                     Linked into
  ---------                  -------                     -----------
  nng $nng_version                  MIT                         both systems: the library, statically
  mbed TLS $mbedtls_version            Apache-2.0                  Linux: loaded from Debian's libmbedcrypto;
                                                         Windows: the DLL, statically
  GCC $gcc_major runtime:            GPL-3 with the GCC Runtime  both systems: the library and the command,
  libstdc++, libgcc          Library Exception 3.1       statically
  mingw-w64 runtime and      ZPL-2.1, MIT (expat),       Windows: the DLL and pellandra.exe,
  winpthreads                BSD-3-clause and others     statically
  CLI11                      BSD-3-clause                the pellandra command (a headers-only
                                                         library, compiled in)

The GCC runtime's exception lets PellandraIPC be passed on under its own
terms; its text and the GPL it amends follow below.

Linked in as well, and not listed: on Linux the system C library's start-up
and helper objects (glibc's crt*.o and libc_nonshared.a: atexit,
pthread_atfork), whose files give unlimited permission to link them, and GCC's
crtbegin/crtend objects, under the GCC runtime's exception; on Windows the
import stubs of the system DLLs, part of the mingw-w64 runtime listed above.
EOF
    rule "nng - $nng_version - MIT licence (LICENSE.txt of nng's source)"
    cat "$nng_licence"
    rule "mbed TLS - $mbedtls_version - Apache License 2.0 (LICENSE of mbed TLS's source)"
    cat "$mbedtls_licence"
    rule "GCC runtime (libstdc++, libgcc) - GCC Runtime Library Exception 3.1 (from Debian's copyright file of GCC $gcc_major)"
    printf '%s\n' "$runtime_exception"
    rule "GCC runtime (libstdc++, libgcc) - GNU General Public License version 3, which the exception amends"
    cat "$gpl3"
    rule "mingw-w64 runtime and winpthreads (Windows only) - Debian's copyright file of mingw-w64, every licence of it"
    cat "$mingw_copyright"
    rule "CLI11 (the pellandra command) - BSD-3-clause (Debian's copyright file of CLI11)"
    cat "$cli11_copyright"
}

target=$root/THIRD-PARTY-NOTICES
if $check; then
    if ! difference=$(diff -u "$target" <(notices)); then
        head -n 40 <<<"$difference" >&2
        fail "THIRD-PARTY-NOTICES is not what the sources give now; run $0 and commit it"
    fi
    echo "THIRD-PARTY-NOTICES matches the licence texts of the sources"
else
    notices >"$target"
    echo "wrote $target"
fi
