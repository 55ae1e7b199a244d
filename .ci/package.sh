#!/usr/bin/env bash
# Checks the Linux packages a release ships, as tools/release.sh left them:
#
#   .ci/package.sh DIST_DIR BUILD_DIR [DEB...]
#
# DIST_DIR is the release folder (one usb-grab4_*.deb and one usb-grab4-*.rpm
# in it), BUILD_DIR the build tree release.sh made them from
# (build-release/linux): it names the compiled-in capture directory, and
# `cmake --install` from it is checked too.  Each further DEB (the one the
# package command of doc/linux-access.md makes) is checked with lintian and for the
# dissector's link as well.  Nothing is built here.
#
# The .deb: its fields and files, lintian (no error, no warning), its manual
# page renders without a warning; installed, the tool, udev rule and manual
# page are checked, and tshark, given no -X option, decodes the frames of a
# kept recording with the dissector it finds in Wireshark's global Lua plugin
# folder, also with wireshark/README.md's link in a personal plugin folder; then it is
# removed again, so that nothing of it is left to load before the source
# dissector the tests use.  The .rpm: its licence, URL, packager, that it is
# not relocatable, its changelog (packaging/changelog's entries), files
# (rpm -qpl), the dissector's link, requirements (rpm -qpR) and, where
# rpmlint is installed, rpmlint.  And `cmake --install` into a private prefix
# puts the udev rule under <prefix>/lib/udev/rules.d and the manual page under
# <prefix>/share/man/man1.
#
# Run as root from the repository root on a Debian 12 machine with cmake,
# dpkg-dev, lintian, man-db, rpm and tshark installed (rpmlint optional).  No
# module may be plugged in: the installed tool is expected to report that
# there is none.
set -euo pipefail

package=usb-grab4
rule_name=70-usb-grab4.rules
rule_line='SUBSYSTEM=="usb", ATTRS{idVendor}=="833c", TAG+="uaccess"'
manual=usr/share/man/man1/usb_grab4.1.gz
doc_dir=usr/share/doc/$package
dissector=usr/share/usb_grab4/usb_grab4.lua
# Wireshark's global Lua plugin folder of the .rpm's distributions (Fedora's
# wireshark-cli, 64-bit).
rpm_plugin_dir=usr/lib64/wireshark/plugins
# A kept recording of a healthy run, and what the tool makes of it.
recording=tests/recordings/healthy_usbmon/run.pcap
recording_expected=tests/recordings/healthy_usbmon/expected

fail() {
    echo "package.sh: FAIL: $*" >&2
    exit 1
}

step() {
    echo "== $*"
}

[[ $# -ge 2 && -d $1 && -f $2/CMakeCache.txt ]] || fail "usage: .ci/package.sh DIST_DIR BUILD_DIR [DEB...]"
dist_dir=$1
build_dir=$2
shift 2
other_debs=("$@")
for other in "${other_debs[@]}"; do
    [[ -f $other ]] || fail "no such .deb: $other"
done
[[ $(id -u) -eq 0 ]] || fail "must run as root (dpkg -i / dpkg -r)"
[[ -f CMakeLists.txt && -f cmake/install.cmake && -f udev/$rule_name && -f $recording ]] ||
    fail "must run from the repository root"
command -v tshark >/dev/null || fail "tshark is not installed"

# Where this machine's Wireshark looks for Lua plugins of all users: the .deb
# must put the dissector there.
deb_plugin_dir=$(tshark -G folders 2>/dev/null | sed -n 's/^Global Lua Plugins:[[:space:]]*//p')
[[ $deb_plugin_dir == /* ]] || fail "tshark -G folders names no global Lua plugin folder"
deb_plugin_dir=${deb_plugin_dir#/}
echo "Wireshark's global Lua plugin folder: /$deb_plugin_dir"
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed'; then
    fail "$package is already installed here; remove it first (dpkg -r $package)"
fi

tmp_dir=$(mktemp -d)
installed=no
cleanup() {
    if [[ $installed == yes ]]; then
        dpkg -r "$package" >/dev/null 2>&1 || echo "package.sh: could not remove $package" >&2
    fi
    rm -rf "$tmp_dir"
}
trap cleanup EXIT

# The one file of the release folder that matches $2, in $1.
only_one() {
    local found=()
    shopt -s nullglob
    found=("$dist_dir"/$2)
    shopt -u nullglob
    [[ ${#found[@]} -eq 1 ]] || fail "expected exactly one $2 in $dist_dir, found ${#found[@]}"
    printf -v "$1" '%s' "${found[0]}"
}
only_one deb "${package}_*.deb"
only_one rpm_file "$package-*.rpm"
echo "packages: $deb $rpm_file"

step "dpkg-deb -I"
dpkg-deb -I "$deb"
[[ $(dpkg-deb -f "$deb" Package) == "$package" ]] || fail "package name is not $package"
[[ -n $(dpkg-deb -f "$deb" Maintainer) ]] || fail "no Maintainer field"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
grep -Eq '(^|, *)libusb-1\.0-0( |,|$)' <<<"$depends" || fail "Depends does not name libusb-1.0-0"
suggests=$(dpkg-deb -f "$deb" Suggests)
echo "Suggests: $suggests"
grep -Eq '(^|, *)wireshark \| tshark( |,|$)' <<<"$suggests" || fail "Suggests does not name wireshark | tshark"

step "dpkg-deb -c"
contents=$(dpkg-deb -c "$deb")
echo "$contents"
for path in ./usr/bin/usb_grab4 ./usr/lib/udev/rules.d/$rule_name ./$manual \
    ./$doc_dir/copyright ./$doc_dir/changelog.gz ./$dissector; do
    awk -v p="$path" '$NF == p { found = 1 } END { exit !found }' <<<"$contents" ||
        fail "package does not hold $path"
done
awk '$NF == "./usr/bin/usb_grab4" && $1 ~ /^-..x..x..x$/ { ok = 1 } END { exit !ok }' \
    <<<"$contents" || fail "./usr/bin/usb_grab4 is not packaged as an executable (0755)"
awk -v p="./usr/lib/udev/rules.d/$rule_name" '$NF == p && $1 == "-rw-r--r--" { ok = 1 } END { exit !ok }' \
    <<<"$contents" || fail "the udev rule is not packaged with mode 0644"

# The dissector in the global Lua plugin folder, as a link that resolves, in
# the package, to the dissector file.
# deb_plugin_link DEB: fails unless DEB holds it.
deb_plugin_link() {
    local link_line target resolved
    link_line=$(dpkg-deb -c "$1" | awk -v p="./$deb_plugin_dir/usb_grab4.lua" '$(NF - 2) == p && $(NF - 1) == "->"')
    [[ -n $link_line ]] || fail "$1 holds no link /$deb_plugin_dir/usb_grab4.lua"
    target=$(awk '{ print $NF }' <<<"$link_line")
    resolved=$(realpath -m "/$deb_plugin_dir/$target")
    [[ $resolved == "/$dissector" ]] || fail "/$deb_plugin_dir/usb_grab4.lua in $1 points to $target, not to /$dissector"
    echo "$1: /$deb_plugin_dir/usb_grab4.lua -> $target"
}
deb_plugin_link "$deb"

step "lintian"
# Errors and warnings fail the check; the informational tags are listed too,
# and of those the hardening ones fail it as well: lintian reports a binary
# built without the hardening flags only as information.
for checked in "$deb" "${other_debs[@]}"; do
    lintian --display-info --fail-on error,warning "$checked" >"$tmp_dir/lintian.out" 2>&1 || {
        cat "$tmp_dir/lintian.out"
        fail "lintian reports errors or warnings for $checked"
    }
    cat "$tmp_dir/lintian.out"
    if grep -E '^[A-Z]: [^ ]+: hardening-' "$tmp_dir/lintian.out"; then
        fail "$checked: the binary lacks the hardening flags"
    fi
    echo "lintian, $checked: no error, no warning, no hardening tag"
done
for other in "${other_debs[@]}"; do
    deb_plugin_link "$other"
done

step "the manual page renders without warnings"
# The page the .deb holds, in a UTF-8 locale (the prompt in Chinese) and in
# plain C (ASCII output).
dpkg-deb --fsys-tarfile "$deb" | tar -xO "./$manual" >"$tmp_dir/usb_grab4.1.gz"
for locale in C.UTF-8 C; do
    LC_ALL=$locale MANWIDTH=80 man --warnings -l "$tmp_dir/usb_grab4.1.gz" >"$tmp_dir/man.txt" 2>"$tmp_dir/man.err" ||
        fail "man -l failed in locale $locale: $(cat "$tmp_dir/man.err")"
    [[ ! -s $tmp_dir/man.err ]] || fail "man --warnings in locale $locale: $(cat "$tmp_dir/man.err")"
    grep -q '^EXIT STATUS' "$tmp_dir/man.txt" || fail "the rendered manual page has no EXIT STATUS section"
    echo "man --warnings, $locale: no warning ($(wc -l <"$tmp_dir/man.txt") lines)"
done
capture_dir=$(sed -n 's/^CAPTURE_DIR:STRING=//p' "$build_dir/CMakeCache.txt")
grep -qF "$capture_dir" "$tmp_dir/man.txt" || fail "the manual page does not name the capture directory $capture_dir"

step "dpkg -i"
installed=yes
dpkg -i "$deb"
[[ -f /usr/bin/usb_grab4 && -x /usr/bin/usb_grab4 ]] || fail "/usr/bin/usb_grab4 missing or not executable"
rule=/usr/lib/udev/rules.d/$rule_name
[[ -f $rule ]] || fail "$rule missing"
grep -qxF "$rule_line" "$rule" || fail "$rule does not hold the uaccess line"
if grep -Eq '^[^#]*MODE="0?[0-7][0-7][2367]"' "$rule"; then
    fail "$rule makes the device world-writable"
fi
echo "installed: $(ls -l /usr/bin/usb_grab4)"
echo "installed: $(ls -l "$rule")"
if grep -qs '^path-exclude=*/usr/share/man' /etc/dpkg/dpkg.cfg.d/*; then
    echo "not checked: dpkg is configured here not to install manual pages"
else
    man -w usb_grab4 | grep -qxF "/$manual" || fail "man does not find the installed manual page /$manual"
fi
zcat "/$doc_dir/changelog.gz" | head -1 | grep -q "^$package (" || fail "/$doc_dir/changelog.gz is not the package's changelog"

step "tshark finds the installed dissector by itself"
# The frame counters the tool prints for the kept recording, one a line.
expected_cnts=$(sed -n '/^== stdout$/,/^== /s/^frame: .* cnt=\([0-9]*\) .*/\1/p' "$recording_expected")
[[ -n $expected_cnts ]] || fail "$recording_expected lists no frame"
# decodes_recording HOME: tshark, run with that home folder and no -X option,
# shows the recording's frames and nothing on stderr but its warning about
# running as root.
decodes_recording() {
    local cnts
    cnts=$(HOME=$1 tshark -r "$recording" -Y grab4.frame -T fields -e grab4.frame.cnt 2>"$tmp_dir/tshark.err") ||
        fail "tshark -r $recording -Y grab4.frame failed (home $1): $(cat "$tmp_dir/tshark.err")"
    if grep -v '^Running as user "root"' "$tmp_dir/tshark.err" | grep -q .; then
        fail "tshark (home $1) reports: $(cat "$tmp_dir/tshark.err")"
    fi
    [[ $cnts == "$expected_cnts" ]] ||
        fail "tshark -Y grab4.frame (home $1) shows the frames with cnt $(echo $cnts), the tool stores $(echo $expected_cnts)"
    echo "tshark -r $recording -Y grab4.frame (home $1): the frames with cnt $(echo $cnts)"
}
[[ -e /$deb_plugin_dir/usb_grab4.lua ]] || fail "/$deb_plugin_dir/usb_grab4.lua missing after the install"
# The packages ship the dissector as CMake configures it: the source with the
# project's version filled in.
project_version=$(sed -n 's/^project(usb_grab4 VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
cmp "/$deb_plugin_dir/usb_grab4.lua" <(sed "s/@PROJECT_VERSION@/$project_version/" wireshark/usb_grab4.lua) ||
    fail "/$deb_plugin_dir/usb_grab4.lua is not wireshark/usb_grab4.lua for version $project_version"
# A home of its own, with no personal plugins: only the installed one loads.
mkdir -p "$tmp_dir/home"
HOME=$tmp_dir/home tshark -G plugins 2>/dev/null | grep -F "/$deb_plugin_dir/usb_grab4.lua" ||
    fail "tshark -G plugins does not list /$deb_plugin_dir/usb_grab4.lua"
decodes_recording "$tmp_dir/home"
# And with wireshark/README.md's link in the personal Lua plugin folder as well: the
# dissector is then found twice, and must load once, without an error.
mkdir -p "$tmp_dir/linked_home/.local/lib/wireshark/plugins"
ln -s "/$dissector" "$tmp_dir/linked_home/.local/lib/wireshark/plugins/"
decodes_recording "$tmp_dir/linked_home"

step "run /usr/bin/usb_grab4 without a module"
set +e
output=$(timeout 60 /usr/bin/usb_grab4 </dev/null 2>"$tmp_dir/stderr")
status=$?
set -e
echo "stdout: $output"
echo "stderr: $(cat "$tmp_dir/stderr")"
echo "exit status: $status"
[[ $status -eq 1 ]] || fail "expected exit status 1, got $status"
if [[ $output == "no device" ]]; then
    echo "result: libusb initialised and found no module (\"no device\")"
elif [[ $output =~ ^cannot\ initialise\ libusb:\ [A-Z_]+$ ]]; then
    echo "result: libusb could not initialise here (\"$output\"), accepted for a machine without USB"
else
    fail "unexpected output from /usr/bin/usb_grab4: $output"
fi

step "dpkg -r $package"
dpkg -r "$package"
installed=no
[[ ! -e /usr/bin/usb_grab4 ]] || fail "/usr/bin/usb_grab4 is still there after dpkg -r"
[[ ! -e $rule ]] || fail "$rule is still there after dpkg -r"
[[ ! -e /$manual ]] || fail "/$manual is still there after dpkg -r"
[[ ! -e /$deb_plugin_dir/usb_grab4.lua && ! -L /$deb_plugin_dir/usb_grab4.lua ]] ||
    fail "/$deb_plugin_dir/usb_grab4.lua is still there after dpkg -r"

step "the .rpm: rpm -qpi, -qpl, -qpR"
rpm -qpi "$rpm_file"
[[ $(rpm -qp --qf '%{LICENSE}' "$rpm_file") == MIT ]] || fail "the RPM's License is not MIT"
[[ $(rpm -qp --qf '%{URL}' "$rpm_file") == http* ]] || fail "the RPM has no URL"
[[ $(rpm -qp --qf '%{PACKAGER}' "$rpm_file") == *@* ]] || fail "the RPM names no packager"
[[ $(rpm -qp --qf '%{PREFIXES}' "$rpm_file") == "(none)" ]] ||
    fail "the RPM is relocatable (prefixes $(rpm -qp --qf '%{PREFIXES}' "$rpm_file"))"

step "the .rpm's changelog: packaging/changelog's entries"
rpm_changelog=$(rpm -qp --changelog "$rpm_file")
echo "$rpm_changelog"
# One rpm entry for each Debian one, in the same order, for the same version
# (with the RPM's release) ...
rpm_release=$(rpm -qp --qf '%{RELEASE}' "$rpm_file")
debian_versions=$(sed -n 's/^[a-z0-9][a-z0-9.+-]* (\([^)]*\)) .*/\1-'"$rpm_release"'/p' packaging/changelog)
rpm_versions=$(sed -n 's/^\* .* - \([^ ]*\)$/\1/p' <<<"$rpm_changelog")
[[ -n $debian_versions && $rpm_versions == "$debian_versions" ]] ||
    fail "the RPM's changelog has the entries $(echo $rpm_versions), packaging/changelog $(echo $debian_versions)"
[[ $(rpm -qp --qf '%{VERSION}-%{RELEASE}' "$rpm_file") == "$(head -1 <<<"$rpm_versions")" ]] ||
    fail "the RPM's latest changelog entry is not for its own version"
# ... and each change, with its first line, as one of rpm's.
while IFS= read -r change; do
    grep -qxF -- "- $change" <<<"$rpm_changelog" || fail "the RPM's changelog does not hold the change '$change'"
done < <(sed -n 's/^  \* //p' packaging/changelog)
echo "the RPM's changelog holds packaging/changelog's $(wc -l <<<"$rpm_versions") entries"
rpm_files=$(rpm -qpl "$rpm_file")
echo "rpm -qpl:"
echo "$rpm_files"
for path in /usr/bin/usb_grab4 /usr/lib/udev/rules.d/$rule_name /$manual /$dissector; do
    grep -qxF "$path" <<<"$rpm_files" || fail "the RPM does not hold $path"
done
rpm_link_target=$(rpm -qp --qf '[%{FILENAMES} %{FILELINKTOS}\n]' "$rpm_file" |
    awk -v p="/$rpm_plugin_dir/usb_grab4.lua" '$1 == p { print $2 }')
[[ -n $rpm_link_target ]] || fail "the RPM holds no link /$rpm_plugin_dir/usb_grab4.lua"
[[ $(realpath -m "/$rpm_plugin_dir/$rpm_link_target") == "/$dissector" ]] ||
    fail "/$rpm_plugin_dir/usb_grab4.lua in the RPM points to $rpm_link_target, not to /$dissector"
echo "the RPM: /$rpm_plugin_dir/usb_grab4.lua -> $rpm_link_target"
rpm_requires=$(rpm -qpR "$rpm_file")
echo "rpm -qpR:"
echo "$rpm_requires"
grep -q '^libusb-1\.0\.so\.0()' <<<"$rpm_requires" || fail "the RPM does not require libusb-1.0.so.0"

if command -v rpmlint >/dev/null; then
    step "rpmlint"
    # Debian's rpmlint comes configured for no distribution: it expects manual
    # pages compressed with bzip2 and knows no licence.  These two settings are
    # those of the distributions the .rpm is for.
    printf 'CompressExtension = "gz"\nValidLicenses = ["MIT"]\n' >"$tmp_dir/rpmlint.toml"
    rpmlint -c "$tmp_dir/rpmlint.toml" "$rpm_file" >"$tmp_dir/rpmlint.out" 2>&1 || true
    cat "$tmp_dir/rpmlint.out"
    # Two findings are accepted: the release is not signed (that is done
    # where it is published), and rpmlint 2.4 records a manual page under its
    # section's name, not the page's, so it reports every binary as having
    # none (the manual page's presence is checked above).
    if grep -E ': [EW]: ' "$tmp_dir/rpmlint.out" |
        grep -Ev ': E: no-signature$|: W: no-manual-page-for-binary usb_grab4$' | grep .; then
        fail "rpmlint reports the errors or warnings above"
    fi
    echo "rpmlint: no error or warning but the accepted ones"
else
    echo "not checked: rpmlint is not installed"
fi

step "cmake --install into a private prefix"
prefix=$tmp_dir/prefix
cmake --install "$build_dir" --prefix "$prefix"
[[ -x $prefix/bin/usb_grab4 ]] || fail "$prefix/bin/usb_grab4 missing or not executable"
[[ -f $prefix/lib/udev/rules.d/$rule_name ]] || fail "$prefix/lib/udev/rules.d/$rule_name missing"
cmp "$prefix/lib/udev/rules.d/$rule_name" "udev/$rule_name" || fail "installed rule differs from udev/$rule_name"
[[ -f $prefix/share/man/man1/usb_grab4.1.gz ]] || fail "$prefix/share/man/man1/usb_grab4.1.gz missing"
# The links into Wireshark's plugin folders are the packages' own: a plain
# install has no distribution's folder to put one into.
if find "$prefix" -path '*/wireshark*' | grep .; then
    fail "cmake --install put the above into $prefix"
fi
(cd "$prefix" && find . -mindepth 1 | sort)

echo "package.sh: OK"
