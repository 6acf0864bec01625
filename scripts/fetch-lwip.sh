#!/usr/bin/env bash
# Fetches lwIP 2.1.3 from Debian's source package into third_party/lwip
# (git-ignored) and applies our patches to it (patches/lwip/, in name order).
# apt verifies the download against the signed archive; a private source list
# derived from the system's own is used, so the system's apt configuration and
# caches are untouched. Run as root.
#
# The marker names the version and a digest of the patches: a tree fetched
# before a patch was added or changed is fetched and patched again.
set -euo pipefail
cd "$(dirname "$0")/.."

dest=third_party/lwip
version=2.1.3
patches=(patches/lwip/*.patch)
digest=$(for p in "${patches[@]}"; do sha256sum <"$p" | cut -c1-64; done | sha256sum | cut -c1-16)
marker=.fetched-$version-$digest
if [ -f "$dest/$marker" ]; then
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
for p in "${patches[@]}"; do
    patch -s -p1 -N -d "$dest" <"$p" || { echo "fetch-lwip.sh: $p does not apply" >&2; exit 1; }
done
touch "$dest/$marker"
echo "lwIP $version is in $dest, with ${#patches[@]} patch(es)"
