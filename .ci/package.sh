#!/usr/bin/env bash
# Checks the Linux packages a release ships, as tools/release.sh left them:
#
#   .ci/package.sh DIST_DIR BUILD_DIR
#
# DIST_DIR is the release folder (one usb-grab4_*.deb and one usb-grab4-*.rpm
# in it), BUILD_DIR the build tree release.sh made them from
# (build-release/linux): it names the compiled-in capture directory, and
# `cmake --install` from it is checked too.  Nothing is built here.
#
# The .deb: its fields and files, lintian (no error, no warning), its manual
# page renders without a warning; installed, the tool, udev rule and manual
# page are checked, then it is removed again.  The .rpm: its licence, files
# (rpm -qpl) and requirements (rpm -qpR).  And `cmake --install` into a private
# prefix puts the udev rule under <prefix>/lib/udev/rules.d and the manual page
# under <prefix>/share/man/man1.
#
# Run as root from the repository root on a Debian 12 machine with cmake,
# dpkg-dev, lintian, man-db and rpm installed.  No module may be plugged in:
# the installed tool is expected to report that there is none.
set -euo pipefail

package=usb-grab4
rule_name=70-usb-grab4.rules
rule_line='SUBSYSTEM=="usb", ATTRS{idVendor}=="833c", TAG+="uaccess"'
manual=usr/share/man/man1/usb_grab4.1.gz
doc_dir=usr/share/doc/$package
dissector=usr/share/usb_grab4/usb_grab4.lua

fail() {
    echo "package.sh: FAIL: $*" >&2
    exit 1
}

step() {
    echo "== $*"
}

[[ $# -eq 2 && -d $1 && -f $2/CMakeCache.txt ]] || fail "usage: .ci/package.sh DIST_DIR BUILD_DIR"
dist_dir=$1
build_dir=$2
[[ $(id -u) -eq 0 ]] || fail "must run as root (dpkg -i / dpkg -r)"
[[ -f CMakeLists.txt && -f cmake/install.cmake && -f udev/$rule_name ]] ||
    fail "must run from the repository root"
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

step "lintian"
# Errors and warnings fail the check; the informational tags are listed too.
lintian --display-info --fail-on error,warning "$deb" || fail "lintian reports errors or warnings"
echo "lintian: no error, no warning"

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

step "the .rpm: rpm -qpi, -qpl, -qpR"
rpm -qpi "$rpm_file"
[[ $(rpm -qp --qf '%{LICENSE}' "$rpm_file") == MIT ]] || fail "the RPM's License is not MIT"
rpm_files=$(rpm -qpl "$rpm_file")
echo "rpm -qpl:"
echo "$rpm_files"
for path in /usr/bin/usb_grab4 /usr/lib/udev/rules.d/$rule_name /$manual /$dissector; do
    grep -qxF "$path" <<<"$rpm_files" || fail "the RPM does not hold $path"
done
rpm_requires=$(rpm -qpR "$rpm_file")
echo "rpm -qpR:"
echo "$rpm_requires"
grep -q '^libusb-1\.0\.so\.0()' <<<"$rpm_requires" || fail "the RPM does not require libusb-1.0.so.0"

step "cmake --install into a private prefix"
prefix=$tmp_dir/prefix
cmake --install "$build_dir" --prefix "$prefix"
[[ -x $prefix/bin/usb_grab4 ]] || fail "$prefix/bin/usb_grab4 missing or not executable"
[[ -f $prefix/lib/udev/rules.d/$rule_name ]] || fail "$prefix/lib/udev/rules.d/$rule_name missing"
cmp "$prefix/lib/udev/rules.d/$rule_name" "udev/$rule_name" || fail "installed rule differs from udev/$rule_name"
[[ -f $prefix/share/man/man1/usb_grab4.1.gz ]] || fail "$prefix/share/man/man1/usb_grab4.1.gz missing"
(cd "$prefix" && find . -mindepth 1 | sort)

echo "package.sh: OK"
