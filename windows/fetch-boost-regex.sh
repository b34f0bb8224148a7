#!/usr/bin/env bash
# Fetches the sources of Boost.Regex that MinGW-w64 compiles into a static
# library: Debian's own source package of the Boost that is installed here,
# so the sources match the headers under /usr/include/boost.
#
#     fetch-boost-regex.sh DIR
#
# Leaves DIR/regex/src/*.cpp (and nothing else of Boost) and does nothing when
# they are there already. The machine's apt configuration is not touched: the
# deb-src entries, their lists and apt's caches live under DIR/apt and reach
# apt only through -o options.
set -euo pipefail

mkdir -p "$1"
dir=$(cd "$1" && pwd)
[ -n "$(ls "$dir"/regex/src/*.cpp 2>/dev/null)" ] && exit 0

# The package whose headers the build uses, and the source it was built from.
headers=$(dpkg-query -S /usr/include/boost/version.hpp 2>/dev/null | cut -d: -f1 || true)
if [ -z "$headers" ]; then
    echo "fetch-boost-regex: Boost's headers are not installed (make deps installs them)" >&2
    exit 1
fi
version=$(dpkg-query -W -f='${source:Version}' "$headers")
source_package=$(dpkg-query -W -f='${source:Package}' "$headers")
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")

apt_dir=$dir/apt
rm -rf "$apt_dir"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/parts" "$apt_dir/download"

# deb-src twins of the Debian archives this machine already uses, those of
# its own release and its updates (the installed version may come from
# either).
apt-get indextargets --format '$(SITE) $(RELEASE) $(COMPONENT)' 'Created-By: Packages' |
    sort -u |
    while read -r site release component; do
        case $release in
            "$codename" | "$codename"-updates | "$codename"-security)
                echo "deb-src $site $release $component" ;;
        esac
    done >"$apt_dir/sources.list"
if [ ! -s "$apt_dir/sources.list" ]; then
    echo "fetch-boost-regex: no Debian archive for '$codename' in apt's configuration" >&2
    exit 1
fi

apt_options=(
    -o "Dir::Etc::SourceList=$apt_dir/sources.list"
    -o "Dir::Etc::SourceParts=$apt_dir/parts"
    -o "Dir::State::Lists=$apt_dir/lists"
    -o "Dir::Cache=$apt_dir/cache"
    -o "Dir::Cache::pkgcache="
    -o "Dir::Cache::srcpkgcache="
    -o "APT::Sandbox::User=$(id -un)"
)

echo "fetch-boost-regex: $source_package $version from $(cut -d' ' -f2 "$apt_dir/sources.list" | sort -u | tr '\n' ' ')"
apt-get -q "${apt_options[@]}" update >"$apt_dir/update.log" 2>&1 ||
    { cat "$apt_dir/update.log" >&2; exit 1; }
(cd "$apt_dir/download" &&
    apt-get -q "${apt_options[@]}" source --download-only "$source_package=$version") >"$apt_dir/source.log" 2>&1 ||
    { cat "$apt_dir/source.log" >&2; exit 1; }

tarball=$(ls "$apt_dir"/download/*.orig.tar.* | head -n 1)
mkdir -p "$dir/unpack"
tar -xf "$tarball" -C "$dir/unpack" --wildcards '*/libs/regex/src/*'
rm -rf "$dir/regex"
mv "$dir"/unpack/*/libs/regex "$dir/regex"
rm -rf "$dir/unpack" "$apt_dir/download" "$apt_dir/lists" "$apt_dir/cache"
echo "fetch-boost-regex: $(ls "$dir"/regex/src/*.cpp | wc -l) sources in $dir/regex/src"
