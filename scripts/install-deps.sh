#!/usr/bin/env bash
# Installs the Debian packages that one job of the project needs, and nothing
# more:
#
#   scripts/install-deps.sh build      build the library and the command (the demo, an install)
#   scripts/install-deps.sh package    build, and lintian to judge the Debian packages
#   scripts/install-deps.sh test       build, and the test suite with the benchmarks it compiles
#   scripts/install-deps.sh bench      build, and the benchmarks
#   scripts/install-deps.sh sanitize   test, and clang for the sanitized runs
#   scripts/install-deps.sh fuzz       build, and clang with libFuzzer
#   scripts/install-deps.sh all        every job's packages     (the default)
#
# Every job then builds the project's own nng (scripts/build-nng.sh) from
# Debian's source. Idempotent: packages already present are skipped, and an nng
# build that is up to date is not done again.
set -euo pipefail
source "$(dirname "$0")/lib/checks.sh"

# One list per job; a job also takes the lists of the jobs it builds on.
build_packages=(
    build-essential cmake pkg-config
    dpkg-dev patch xz-utils libmbedtls-dev
    libcli11-dev
)
# mcs and mono build and run the C# binding's test (tests/dotnet/).
test_packages=(
    libgtest-dev libgmock-dev
    nanomsg-utils
    mono-mcs mono-runtime
)
# The end-to-end benchmark compares with D-Bus on a private bus: libdbus-1 for
# its client and service, dbus-daemon for the bus, dbus-bin for dbus-send.
bench_packages=(
    libbenchmark-dev
    libdbus-1-dev dbus-daemon dbus-bin
)
# lintian judges the Debian packages; file lets CPack tell their binaries.
package_packages=(
    lintian file
)
clang_packages=(
    clang clang-16 libclang-rt-16-dev
)

usage() {
    sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//' >&2
}

job=${1:-all}
case "$job" in
build) packages=("${build_packages[@]}") ;;
package) packages=("${build_packages[@]}" "${package_packages[@]}") ;;
test) packages=("${build_packages[@]}" "${test_packages[@]}" "${bench_packages[@]}") ;;
bench) packages=("${build_packages[@]}" "${bench_packages[@]}") ;;
sanitize) packages=("${build_packages[@]}" "${test_packages[@]}" "${clang_packages[@]}") ;; # no benchmarks
fuzz) packages=("${build_packages[@]}" "${clang_packages[@]}") ;;
all)
    packages=("${build_packages[@]}" "${test_packages[@]}" "${bench_packages[@]}"
        "${package_packages[@]}" "${clang_packages[@]}")
    ;;
-h | --help)
    usage
    exit 0
    ;;
*)
    echo "install-deps.sh: unknown job '$job'" >&2
    usage
    exit 2
    ;;
esac

install_packages "the $job job" "${packages[@]}"
bash "$(dirname "$0")/build-nng.sh"
