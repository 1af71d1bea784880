#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and benchmarks with,
# then builds the project's own nng (scripts/build-nng.sh) from Debian's source.
# Idempotent: packages already present are skipped, and an nng build that is up
# to date is not done again.
set -euo pipefail

packages=(
    build-essential cmake pkg-config clang clang-16 libclang-rt-16-dev
    dpkg-dev patch xz-utils libmbedtls-dev
    libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
    nanomsg-utils
)

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done

build_nng() {
    bash "$(dirname "$0")/build-nng.sh"
}

if [ "${#missing[@]}" -eq 0 ]; then
    build_nng
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]}" >&2
    echo "Run this once as root, then try again:" >&2
    echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
    exit 1
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
build_nng
