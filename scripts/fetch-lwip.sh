#!/usr/bin/env bash
# Fetches lwIP 2.1.3 from Debian's source package into third_party/lwip
# (git-ignored). apt verifies the download against the signed archive; a
# private source list derived from the system's own is used, so the system's
# apt configuration and caches are untouched. Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."

dest=third_party/lwip
version=2.1.3
if [ -f "$dest/.fetched-$version" ]; then
    exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/parts" "$work/lists/partial" "$work/cache/archives/partial" "$work/dl"
chmod -R a+rwx "$work"

src=/etc/apt/sources.list.d/debian.sources
if [ ! -f "$src" ]; then
    echo "fetch-lwip.sh: $src not found; this script expects a Debian 12 machine" >&2
    exit 1
fi
sed -e 's/^Types:[[:space:]]*deb[[:space:]]*$/Types: deb-src/' "$src" > "$work/parts/debian-src.sources"

apt_opts=(
    -o Dir::Etc::SourceList=/dev/null
    -o "Dir::Etc::SourceParts=$work/parts"
    -o "Dir::State::Lists=$work/lists"
    -o "Dir::Cache=$work/cache"
    -o Debug::NoLocking=1
)
apt-get "${apt_opts[@]}" update -q
(cd "$work/dl" && apt-get "${apt_opts[@]}" source --download-only "lwip=$version+dfsg1-2")

rm -rf "$dest"
mkdir -p "$dest"
tar -xf "$work/dl/lwip_$version+dfsg1.orig.tar.xz" -C "$dest" --strip-components=1
touch "$dest/.fetched-$version"
echo "lwIP $version is in $dest"
