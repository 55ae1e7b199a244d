#!/usr/bin/env bash
# Builds the release of usb_grab4 into one folder:
#
#   tools/release.sh [OUT_DIR]        (default: build-release/dist)
#
#   usb-grab4_<version>_amd64.deb                 Debian 12 and Ubuntu
#   usb-grab4-<version>-1.x86_64.rpm              Fedora and its kin
#   usb_grab4-<version>-windows-x86_64.zip        64-bit Windows, with libusb-1.0.dll
#   libusb-source/                                the source package that DLL is built from
#   SHA256SUMS                                    checksums of all of the above
#
# The version is the one in the top-level CMakeLists.txt's project().  Run it
# from a clean checkout on Debian 12; the Linux packages are built for the
# machine it runs on.  Packages it needs: cmake make g++ pkg-config
# libusb-1.0-0-dev dpkg-dev file rpm g++-mingw-w64-x86-64-posix
# binutils-mingw-w64-x86-64.  Takes about two minutes, most of it libusb.
set -euo pipefail
cd "$(dirname "$0")/.."

out=${1:-build-release/dist}
work=build-release
started=$SECONDS

step() { printf '== %s (%ds)\n' "$*" $((SECONDS - started)); }
fail() {
    echo "release.sh: $*" >&2
    exit 1
}

if command -v git >/dev/null && git rev-parse --git-dir >/dev/null 2>&1; then
    if [[ -n $(git status --porcelain --untracked-files=no) ]]; then
        echo "release.sh: warning: the working tree has uncommitted changes" >&2
    fi
    # Timestamps inside the artifacts are those of the last commit.
    SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
    export SOURCE_DATE_EPOCH
fi

# The Linux binary is built with the project's hardening flags (stack
# protector, fortified libc calls, full RELRO with immediate binding), the
# ones cmake/hardening.cmake lists for every optimised Linux build, so that
# the package command of doc/linux-access.md gets them too.
step "Linux build"
linux=$work/linux
rm -rf "$linux"
cmake -S . -B "$linux" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release -DUSB_GRAB4_HARDENING=ON
cmake --build "$linux" -j2

step "cpack -G DEB"
(cd "$linux" && cpack -G DEB)
step "cpack -G RPM"
(cd "$linux" && cpack -G RPM)

step "libusb for Windows, from Debian's source package"
bash windows/build-libusb.sh "$work/libusb"

step "usb_grab4.exe and the Windows zip"
windows=$work/windows
rm -rf "$windows"
cmake -S windows -B "$windows" --toolchain mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
    -DLIBUSB_PREFIX="$(pwd)/$work/libusb/prefix"
cmake --build "$windows" -j2 --target windows_zip

step "collecting into $out"
rm -rf "$out"
mkdir -p "$out/libusb-source"
shopt -s nullglob
artifacts=("$linux"/usb-grab4_*.deb "$linux"/usb-grab4-*.rpm "$windows"/usb_grab4-*-windows-x86_64.zip)
sources=("$work/libusb/source/"*.dsc "$work/libusb/source/"*.tar.*)
shopt -u nullglob
[[ ${#artifacts[@]} -eq 3 ]] || fail "expected one .deb, one .rpm and one .zip, found: ${artifacts[*]}"
cp "${artifacts[@]}" "$out/"
cp "${sources[@]}" "$out/libusb-source/"
(cd "$out" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | sort | xargs sha256sum >SHA256SUMS)

step "done"
(cd "$out" && find . -type f | sed 's|^\./||' | sort | xargs ls -l)
echo "release: $(cd "$out" && pwd)"
