#!/usr/bin/env bash
# Checks the Windows release zip as an operator gets it:
#   .ci/windows-release.sh path/to/usb_grab4-<version>-windows-x86_64.zip
#
# - the zip holds exactly the tool, the real libusb-1.0.dll, both licences,
#   README-windows.txt and the Wireshark dissector, in one folder named like
#   the zip;
# - usb_grab4.exe needs no DLL but Windows' own and libusb-1.0.dll, and
#   libusb-1.0.dll none but Windows' own (no MinGW runtime DLLs to ship);
# - usb_grab4.exe carries a version resource with the zip's version;
# - unpacked into an empty folder and run there under wine64 in a fresh
#   prefix, with the real DLL beside it, usb_grab4.exe prints exactly
#   "no device" and exits with status 1: the real libusb's Windows backend
#   starts and enumerates, and finds no module (libusb's debug log, in a
#   second run, shows that backend at work).
#
# Debian 12 packages: binutils-mingw-w64-x86-64 unzip wine64.
set -euo pipefail

fail() {
    echo "windows-release.sh: FAIL: $*" >&2
    exit 1
}

[[ $# -eq 1 && -f $1 ]] || fail "usage: .ci/windows-release.sh ZIP"
zip=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
stem=$(basename "$zip" .zip)
[[ $stem =~ ^usb_grab4-([0-9]+\.[0-9]+\.[0-9]+)-windows-x86_64$ ]] ||
    fail "$stem is not named usb_grab4-<version>-windows-x86_64"
version=${BASH_REMATCH[1]}
source "$(dirname "$0")/wine.sh"

started=$SECONDS
work=$(mktemp -d "${TMPDIR:-/tmp}/usb_grab4-release.XXXXXX")
finish() {
    wine_end
    rm -rf "$work"
}
trap finish EXIT

step() { printf '== %s (%ds)\n' "$*" $((SECONDS - started)); }

step "unpacking $(basename "$zip") into an empty folder"
mkdir "$work/unpacked"
unzip -q "$zip" -d "$work/unpacked"
listing=$(cd "$work/unpacked" && find . -mindepth 1 | sort)
expected_listing=$(printf './%s\n' "$stem" "$stem/LICENSE" "$stem/README-windows.txt" \
    "$stem/libusb-1.0.dll" "$stem/libusb-COPYING.txt" "$stem/usb_grab4.exe" \
    "$stem/usb_grab4.lua" | sort)
if [[ $listing != "$expected_listing" ]]; then
    diff <(echo "$expected_listing") <(echo "$listing") || true
    fail "the zip does not hold exactly the files of a release"
fi
folder=$work/unpacked/$stem
cmp -s "$folder/LICENSE" LICENSE || fail "LICENSE in the zip differs from the repository's"
cmp -s "$folder/usb_grab4.lua" <(sed "s/@PROJECT_VERSION@/$version/" wireshark/usb_grab4.lua) ||
    fail "usb_grab4.lua in the zip differs from the repository's wireshark/usb_grab4.lua with version $version"
grep -q "GNU LESSER GENERAL PUBLIC LICENSE" "$folder/libusb-COPYING.txt" ||
    fail "libusb-COPYING.txt is not the LGPL"
grep -q $'\r$' "$folder/README-windows.txt" || fail "README-windows.txt does not have CRLF line ends"
echo "$listing"

step "DLLs the binaries import"
exe_dlls=$(pe_dlls "$folder/usb_grab4.exe")
dll_dlls=$(pe_dlls "$folder/libusb-1.0.dll")
echo "usb_grab4.exe: $(echo $exe_dlls)"
echo "libusb-1.0.dll: $(echo $dll_dlls)"
wanted_exe_dlls="ADVAPI32.dll KERNEL32.dll WINMM.dll libusb-1.0.dll msvcrt.dll ntdll.dll"
[[ $exe_dlls == "$(printf '%s\n' $wanted_exe_dlls | sort)" ]] ||
    fail "usb_grab4.exe imports other DLLs than $wanted_exe_dlls"
# Windows ends a sleep on the timer tick (15.6 ms by default) unless the run
# asks for finer ticks: the scripted pauses are exact only with this call.
[[ $(pe_imports "$folder/usb_grab4.exe" WINMM.dll) == "$(printf '%s\n' timeBeginPeriod timeEndPeriod)" ]] ||
    fail "usb_grab4.exe does not import timeBeginPeriod and timeEndPeriod from WINMM.dll"
echo "usb_grab4.exe from WINMM.dll: $(echo $(pe_imports "$folder/usb_grab4.exe" WINMM.dll))"
[[ $dll_dlls == "$(printf '%s\n' KERNEL32.dll msvcrt.dll)" ]] ||
    fail "libusb-1.0.dll imports other DLLs than KERNEL32.dll and msvcrt.dll"
# The stand-in of the test build exports only what the tool uses; the real
# libusb exports its whole API, hotplug and asynchronous transfers included.
grep -qx libusb_submit_transfer <(pe_exports "$folder/libusb-1.0.dll") ||
    fail "libusb-1.0.dll does not export libusb_submit_transfer: not the real libusb"

step "version resource"
# The resource's strings are UTF-16: each name is followed by its value.
version_strings=$(strings -el "$folder/usb_grab4.exe" | grep -A1 -xE 'FileVersion|ProductVersion' || true)
echo "$version_strings"
for name in FileVersion ProductVersion; do
    grep -A1 -x "$name" <<<"$version_strings" | tail -1 | grep -qxF "$version" ||
        fail "usb_grab4.exe has no $name $version in its version resource"
done

step "initialising a fresh wine prefix"
wine_prefix "$work" || fail "wineboot failed"

step "running the unpacked usb_grab4.exe"
set +e
(cd "$folder" && wine_run ./usb_grab4.exe </dev/null >"$work/stdout" 2>"$work/stderr")
status=$?
set -e
echo "stdout: $(od -An -c "$work/stdout" | tr -s ' ')"
echo "stderr: $(cat "$work/stderr")"
echo "exit status: $status"
cmp -s <(printf 'no device\n') "$work/stdout" || fail "stdout is not exactly \"no device\\n\""
[[ $status -eq 1 ]] || fail "exit status $status, wanted 1"

step "running it again with libusb's debug log"
# libusb's own log (standard error) shows which backend enumerated the bus:
# the Windows one with its WinUSB driver interface, not a stand-in.
set +e
(cd "$folder" && LIBUSB_DEBUG=4 wine_run ./usb_grab4.exe </dev/null >"$work/stdout" 2>"$work/debug")
status=$?
set -e
grep -E 'libusb_init\] libusb v|winusbx_init|libusb_get_device_list\]|libusb_exit' "$work/debug" | head -6 || true
cmp -s <(printf 'no device\n') "$work/stdout" || fail "with LIBUSB_DEBUG=4, stdout is not exactly \"no device\\n\""
[[ $status -eq 1 ]] || fail "with LIBUSB_DEBUG=4, exit status $status, wanted 1"
for call in winusbx_init libusb_get_device_list libusb_exit; do
    grep -q "\[$call\]" "$work/debug" || fail "libusb's debug log shows no $call: the Windows backend did not run"
done

step "done"
echo "windows-release.sh: OK"
