#!/usr/bin/env bash
# Fetches one Debian source package at one version and unpacks it as Debian
# does (its own patches applied), for the project's builds of nng and mbed TLS:
#
#   scripts/fetch-debian-source.sh PACKAGE VERSION DIR
#   scripts/fetch-debian-source.sh --print-sources
#
# The tree lands in DIR/source/PACKAGE-UPSTREAM (UPSTREAM: VERSION without
# its Debian revision), fetched once: a tree of that version is kept. The
# fetch goes through an apt configuration of its own under DIR/apt, with
# deb-src entries derived from the machine's apt sources (one-line or deb822)
# and lists and cache of its own; nothing in /etc changes, and it runs as root
# and as an ordinary user.
#
#   --print-sources  print the deb-src entries it would use, and stop
#                    (from $PELLANDRA_APT_ETC, default /etc/apt)
set -euo pipefail

apt_etc=${PELLANDRA_APT_ETC:-/etc/apt}

say() { echo "fetch-debian-source: $*"; }
fail() {
    echo "fetch-debian-source: FAIL: $*" >&2
    exit 1
}

# Prints one deb-src line per Debian deb entry of the machine's apt sources,
# from one-line sources.list files and deb822 .sources files alike.
derive_source_lines() {
    local file
    for file in "$apt_etc/sources.list" "$apt_etc"/sources.list.d/*.list; do
        [ -f "$file" ] || continue
        sed -e 's/#.*//' "$file" | awk '$1 == "deb" { $1 = "deb-src"; print }'
    done
    for file in "$apt_etc"/sources.list.d/*.sources; do
        [ -f "$file" ] || continue
        # Stanzas are separated by empty lines; each names Types, URIs, Suites,
        # Components and may name Signed-By and Enabled.
        awk '
            function flush() {
                if (types ~ /(^| )deb( |$)/ && uris != "" && suites != "" && enabled != "no") {
                    n = split(uris, u, " "); m = split(suites, s, " ")
                    for (i = 1; i <= n; i++) for (j = 1; j <= m; j++) {
                        options = signed != "" ? "[signed-by=" signed "] " : ""
                        print "deb-src " options u[i] " " s[j] " " components
                    }
                }
                types = uris = suites = components = signed = enabled = ""
            }
            /^[ \t]*#/ { next }
            /^[ \t]*$/ { flush(); next }
            {
                key = tolower($1); sub(/:$/, "", key)
                value = $0; sub(/^[^:]*:[ \t]*/, "", value); gsub(/[ \t]+/, " ", value)
                if (key == "types") types = value
                else if (key == "uris") uris = value
                else if (key == "suites") suites = value
                else if (key == "components") components = value
                else if (key == "signed-by") signed = value
                else if (key == "enabled") enabled = tolower(value)
            }
            END { flush() }
        ' "$file"
    done
}


if [ "${1:-}" = "--print-sources" ]; then
    derive_source_lines | sort -u
    exit 0
fi
if [ "$#" -ne 3 ]; then
    echo "usage: $0 PACKAGE VERSION DIR | --print-sources" >&2
    exit 2
fi
package=$1
version=$2
mkdir -p "$3"
deps=$(cd "$3" && pwd)
upstream=${version#*:}
upstream=${upstream%-*}
source_root=$deps/source
source_tree=$source_root/$package-$upstream

fetch_source() {
    local apt=$deps/apt
    rm -rf "$apt" "$source_root"
    mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/etc/sources.list.d" \
        "$apt/etc/preferences.d" "$apt/etc/apt.conf.d" "$source_root"
    : >"$apt/status"
    derive_source_lines | sort -u >"$apt/etc/sources.list"
    grep -q . "$apt/etc/sources.list" || fail "no deb entries in $apt_etc/sources.list{,.d} to derive deb-src entries from"
    say "deb-src entries:"
    sed 's/^/  /' "$apt/etc/sources.list"

    local apt_options=(
        -o "Dir::Etc::sourcelist=$apt/etc/sources.list"
        -o "Dir::Etc::sourceparts=$apt/etc/sources.list.d"
        -o "Dir::Etc::preferences=$apt/etc/preferences"
        -o "Dir::Etc::preferencesparts=$apt/etc/preferences.d"
        -o "Dir::Etc::parts=$apt/etc/apt.conf.d"
        -o "Dir::State=$apt"
        -o "Dir::State::Lists=$apt/lists"
        -o "Dir::State::status=$apt/status"
        -o "Dir::Cache=$apt/cache"
        -o "Debug::NoLocking=true"
        -o "APT::Sandbox::User=$(id -un)"
        -o "Acquire::Languages=none"
    )
    say "fetching Debian's source of $package $version"
    apt-get "${apt_options[@]}" -qq update || fail "apt-get update with the private configuration failed"
    (cd "$source_root" && apt-get "${apt_options[@]}" -qq --download-only source "$package=$version") ||
        fail "apt-get source $package=$version failed"
    # The signature of the .dsc was checked by apt against the release file
    # (its checksum); dpkg-source applies Debian's own patches (3.0 quilt).
    (cd "$source_root" && dpkg-source --no-check -x "${package}_${version#*:}.dsc" "$package-$upstream") >/dev/null ||
        fail "dpkg-source -x failed"
    [ -f "$source_tree/CMakeLists.txt" ] || fail "no $package tree in $source_tree"
    echo "$package $version" >"$source_root/.complete"
}

# One run at a time per folder (builds for several prefixes share the
# fetched source); a run that waited finds the work done.
if command -v flock >/dev/null; then
    exec 8>"$deps/.fetch-lock"
    flock 8
fi
if [ ! -f "$source_root/.complete" ] || [ "$(cat "$source_root/.complete")" != "$package $version" ]; then
    command -v dpkg-source >/dev/null || fail "dpkg-source is missing (package dpkg-dev)"
    fetch_source
fi
