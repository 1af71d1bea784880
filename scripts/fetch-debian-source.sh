#!/usr/bin/env bash
# Fetches and unpacks the source of one Debian package at one version:
#
#   scripts/fetch-debian-source.sh PACKAGE VERSION DEST
#
# DEST receives the unpacked tree with Debian's own patches applied. The
# machine's apt configuration is left alone: a private one beside DEST names
# the same archives as the machine's binary sources, as source archives, and
# keeps its own lists and cache. Nothing runs when DEST holds that version.
set -euo pipefail

if [ "$#" -ne 3 ]; then
    echo "usage: $0 PACKAGE VERSION DEST" >&2
    exit 2
fi
package=$1
version=$2
dest=$3
stamp="$dest/.debian-source-version"

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$package $version" ]; then
    exit 0
fi

for tool in apt-get dpkg-source; do
    if ! command -v "$tool" >/dev/null; then
        echo "$0: $tool is needed (apt-get install dpkg-dev)" >&2
        exit 1
    fi
done

parent=$(dirname "$dest")
mkdir -p "$parent"
parent=$(cd "$parent" && pwd)
apt_dir="$parent/.apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources"

# The machine's binary sources, turned into source sources.
: > "$apt_dir/sources/source.sources"
for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    sed -e 's/^Types:.*/Types: deb-src/' "$file" >> "$apt_dir/sources/source.sources"
    echo >> "$apt_dir/sources/source.sources"
done
: > "$apt_dir/sources/source.list"
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    sed -n -e 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$file" >> "$apt_dir/sources/source.list"
done

apt_options=(
    -o "Dir::Etc::SourceList=$apt_dir/sources/source.list"
    -o "Dir::Etc::SourceParts=$apt_dir/sources"
    -o "Dir::State::Lists=$apt_dir/lists"
    -o "Dir::Cache=$apt_dir/cache"
    -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache="
    -o "APT::Sandbox::User=root"
)
apt-get "${apt_options[@]}" -qq update

work=$(mktemp -d "$parent/.fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get "${apt_options[@]}" -qq source --download-only "$package=$version")
dsc=$(ls "$work"/*.dsc)
rm -rf "$dest"
# apt checked the files against the archive's signed index; dpkg-source's
# own signature check has no keyring here, so its warnings only show on failure.
if ! dpkg-source -x "$dsc" "$work/tree" >"$work/unpack.log" 2>&1; then
    cat "$work/unpack.log" >&2
    exit 1
fi
mv "$work/tree" "$dest"
echo "$package $version" > "$stamp"
