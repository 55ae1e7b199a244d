#!/usr/bin/env bash
# Builds the real libusb-1.0.dll for 64-bit Windows from Debian's own source
# package of libusb, with the MinGW-w64 cross compiler.
#
#   windows/build-libusb.sh OUT_DIR
#
# leaves in OUT_DIR:
#   prefix/bin/libusb-1.0.dll           the DLL shipped beside usb_grab4.exe
#   prefix/lib/libusb-1.0.dll.a         its import library
#   prefix/include/libusb-1.0/libusb.h  the header of that very version
#   prefix/share/doc/libusb-1.0/COPYING libusb's licence (LGPL-2.1-or-later)
#   source/                             the source package it was built from
#   VERSION                             the source package's version
#
# The source comes from the archive and release the machine's apt sources
# already name: each `deb` entry for this Debian release (VERSION_CODENAME in
# /etc/os-release) is repeated as `deb-src` with the same URIs, components and
# key, in a private apt configuration under OUT_DIR, so the system's own apt
# state is not touched and no host name is written down here.  apt checks the
# downloaded files against the signed Release file's hashes.
#
# Needs: apt, dpkg-dev (dpkg-source), make, gcc-mingw-w64-x86-64-posix,
# binutils-mingw-w64-x86-64.  Takes about a minute.
set -euo pipefail

host=x86_64-w64-mingw32
cross_cc=$host-gcc-posix
source_package=libusb-1.0

fail() {
    echo "build-libusb.sh: $*" >&2
    exit 1
}

[[ $# -eq 1 ]] || fail "usage: windows/build-libusb.sh OUT_DIR"
mkdir -p "$1"
out=$(cd "$1" && pwd)
command -v "$cross_cc" >/dev/null || fail "$cross_cc not found (install gcc-mingw-w64-x86-64-posix)"
command -v dpkg-source >/dev/null || fail "dpkg-source not found (install dpkg-dev)"

codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[[ -n $codename ]] || fail "no VERSION_CODENAME in /etc/os-release"

# Prints "URI|SUITE|COMPONENTS|SIGNED_BY" for every `deb` entry of the
# machine's apt sources, one line per URI and suite.
binary_entries() {
    local file
    for file in /etc/apt/sources.list.d/*.sources; do
        [[ -f $file ]] || continue
        # deb822: stanzas of "Field: value" lines, separated by blank lines.
        awk '
            function flush(   i, j, nu, ns, u, s) {
                if (types ~ /(^| )deb( |$)/ && enabled != "no") {
                    nu = split(uris, u, " "); ns = split(suites, s, " ")
                    for (i = 1; i <= nu; i++)
                        for (j = 1; j <= ns; j++)
                            print u[i] "|" s[j] "|" components "|" signed
                }
                types = uris = suites = components = signed = enabled = ""
            }
            /^[ \t]*#/ { next }
            /^[ \t]*$/ { flush(); next }
            {
                field = tolower($1); sub(/:$/, "", field)
                value = $0; sub(/^[^:]*:[ \t]*/, "", value)
                if (field == "types") types = value
                else if (field == "uris") uris = value
                else if (field == "suites") suites = value
                else if (field == "components") components = value
                else if (field == "signed-by") signed = value
                else if (field == "enabled") enabled = tolower(value)
            }
            END { flush() }' "$file"
    done
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [[ -f $file ]] || continue
        # One-line format: deb [options] URI SUITE COMPONENT...
        awk '
            $1 != "deb" { next }
            {
                signed = ""; i = 2
                if ($2 ~ /^\[/) {
                    for (; i <= NF; i++) {
                        if ($i ~ /^\[?signed-by=/) { signed = $i; sub(/^\[?signed-by=/, "", signed); sub(/\]$/, "", signed) }
                        if ($i ~ /\]$/) { i++; break }
                    }
                }
                uri = $i; suite = $(i + 1); components = ""
                for (j = i + 2; j <= NF; j++) components = components (components == "" ? "" : " ") $j
                print uri "|" suite "|" components "|" signed
            }' "$file"
    done
}

apt_dir=$out/apt
rm -rf "$apt_dir"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d"
sources_list=$apt_dir/sources.list
: >"$sources_list"
while IFS='|' read -r uri suite components signed; do
    [[ $suite == "$codename" ]] || continue
    options=""
    [[ -n $signed ]] && options="[signed-by=$signed] "
    echo "deb-src $options$uri $suite $components" >>"$sources_list"
done < <(binary_entries | sort -u)
[[ -s $sources_list ]] || fail "the apt sources name no 'deb' entry for suite $codename"
echo "== source entries"
cat "$sources_list"

apt_options=(
    -o "Dir::Etc::SourceList=$sources_list"
    -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
    -o "Dir::State::Lists=$apt_dir/lists"
    -o "Dir::Cache=$apt_dir/cache"
    # The private directories belong to whoever runs this; apt's download
    # user need not be able to reach them.
    -o "APT::Sandbox::User=$(id -un)"
)
echo "== apt-get update (source indexes only, private to $apt_dir)"
apt-get "${apt_options[@]}" update

echo "== apt-get source $source_package"
rm -rf "$out/source"
mkdir -p "$out/source"
(cd "$out/source" && apt-get "${apt_options[@]}" source "$source_package")
shopt -s nullglob
trees=("$out/source/$source_package"-*/)
dscs=("$out/source/"*.dsc)
shopt -u nullglob
[[ ${#trees[@]} -eq 1 && ${#dscs[@]} -eq 1 ]] || fail "expected one unpacked $source_package source in $out/source"
tree=${trees[0]%/}
sed -n 's/^Version: //p' "${dscs[0]}" >"$out/VERSION"
echo "source package version: $(cat "$out/VERSION")"

echo "== configure --host=$host and build"
build=$out/build
rm -rf "$build" "$out/prefix"
mkdir -p "$build"
# libgcc goes into the DLL, so it needs nothing but Windows' own DLLs.
(cd "$build" && "$tree/configure" --host="$host" CC="$cross_cc" \
    --prefix="$out/prefix" --disable-static --enable-shared \
    LDFLAGS="-static-libgcc" >"$out/configure.log" 2>&1) ||
    { tail -40 "$out/configure.log"; fail "configure failed (log: $out/configure.log)"; }
make -C "$build" -j2 >"$out/make.log" 2>&1 ||
    { tail -40 "$out/make.log"; fail "make failed (log: $out/make.log)"; }
make -C "$build" install >>"$out/make.log" 2>&1 ||
    { tail -40 "$out/make.log"; fail "make install failed (log: $out/make.log)"; }
# Debug sections are no use to an operator and make up most of the file.
"$host-strip" --strip-debug "$out/prefix/bin/libusb-1.0.dll"
mkdir -p "$out/prefix/share/doc/libusb-1.0"
cp "$tree/COPYING" "$out/prefix/share/doc/libusb-1.0/COPYING"

for file in bin/libusb-1.0.dll lib/libusb-1.0.dll.a include/libusb-1.0/libusb.h share/doc/libusb-1.0/COPYING; do
    [[ -f $out/prefix/$file ]] || fail "the build left no $file"
done
echo "built: $(ls -l "$out/prefix/bin/libusb-1.0.dll")"
