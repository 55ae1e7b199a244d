#!/usr/bin/env bash
# Fetches Debian 12's own amd64 kernel (image, headers, kbuild, source) into the
# rig's cache and builds raw_gadget.ko against it, out of tree.  Prints the
# folder that holds the result:
#   <cache>/<abi>/vmlinuz         the kernel the guest boots
#   <cache>/<abi>/image/          the image package unpacked (its modules)
#   <cache>/<abi>/raw_gadget.ko   Raw Gadget, which Debian does not ship
# The cache is ${USB_GRAB4_REAL_STACK_CACHE:-/var/cache/usb_grab4-real-stack};
# every build tree and every pass of CI shares it, and a second call only
# checks that the result is there.
#
# No kernel version is written down here: the archive keeps only current
# kernels, so the ABI is the newest one for which the machine's apt sources
# hold the image, both header packages, kbuild and the source at one version.
# Exit status 2: the archive or a tool this needs is missing (the caller skips).
set -euo pipefail

SERIES=6.1  # Debian 12's kernel series
CACHE=${USB_GRAB4_REAL_STACK_CACHE:-/var/cache/usb_grab4-real-stack}

missing() { echo "prepare_kernel: $*" >&2; exit 2; }
for tool in apt-cache apt-get dpkg-deb make gcc tar xz; do
    command -v "$tool" >/dev/null || missing "needs $tool"
done

version_of() {  # the candidate version of a package, empty when the archive has none
    apt-cache policy "$1" 2>/dev/null | awk '/Candidate:/ { if ($2 != "(none)") print $2 }'
}
has_version() {  # whether the archive holds package $1 at version $2
    apt-cache madison "$1" 2>/dev/null | awk -F'|' -v v="$2" '{ gsub(/ /, "", $2); if ($2 == v) found = 1 } END { exit !found }'
}

pick_abi() {
    local abi image_version
    for abi in $(apt-cache pkgnames "linux-image-$SERIES." 2>/dev/null |
                 sed -n "s/^linux-image-\($SERIES\.[0-9]*-[0-9]*\)-amd64\$/\1/p" | sort -rV); do
        image_version=$(version_of "linux-image-$abi-amd64")
        [ -n "$image_version" ] || continue
        [ "$(version_of "linux-headers-$abi-amd64")" = "$image_version" ] || continue
        [ "$(version_of "linux-headers-$abi-common")" = "$image_version" ] || continue
        has_version "linux-source-$SERIES" "$image_version" || continue
        has_version "linux-kbuild-$SERIES" "$image_version" || continue
        echo "$abi $image_version"
        return 0
    done
    return 1
}

read -r ABI VERSION < <(pick_abi) || missing "the apt sources hold no amd64 kernel $SERIES with its headers and source"
DIR=$CACHE/$ABI
if [ -s "$DIR/raw_gadget.ko" ] && [ -s "$DIR/vmlinuz" ] && [ -f "$DIR/done" ]; then
    echo "$DIR"
    exit 0
fi

mkdir -p "$DIR/debs"
start=$SECONDS
(cd "$DIR/debs" && apt-get download -q \
    "linux-image-$ABI-amd64=$VERSION" "linux-headers-$ABI-amd64=$VERSION" \
    "linux-headers-$ABI-common=$VERSION" "linux-kbuild-$SERIES=$VERSION" \
    "linux-source-$SERIES=$VERSION" >&2) || missing "apt-get download of kernel $ABI failed"
echo "prepare_kernel: downloaded kernel $ABI in $((SECONDS - start)) s" >&2

rm -rf "$DIR/image" "$DIR/headers" "$DIR/raw_gadget"
mkdir -p "$DIR/image" "$DIR/headers" "$DIR/raw_gadget"
dpkg-deb -x "$DIR"/debs/linux-image-"$ABI"-amd64_*.deb "$DIR/image"
for deb in "$DIR"/debs/linux-headers-*.deb "$DIR"/debs/linux-kbuild-*.deb; do
    dpkg-deb -x "$deb" "$DIR/headers"
done
cp "$DIR/image/boot/vmlinuz-$ABI-amd64" "$DIR/vmlinuz"

# The source package holds the tree as one tarball; only Raw Gadget's file is needed.
dpkg-deb --fsys-tarfile "$DIR"/debs/linux-source-"$SERIES"_*.deb |
    tar -xO --wildcards "*/linux-source-$SERIES.tar.xz" |
    tar -xJO --wildcards "*/drivers/usb/gadget/legacy/raw_gadget.c" > "$DIR/raw_gadget/raw_gadget.c"
[ -s "$DIR/raw_gadget/raw_gadget.c" ] || missing "raw_gadget.c is not in linux-source-$SERIES"
echo 'obj-m += raw_gadget.o' > "$DIR/raw_gadget/Makefile"

# The headers for the flavour include the common ones by their absolute path
# under /usr/src; unpacked here, that include is pointed into the cache.
KDIR=$DIR/headers/usr/src/linux-headers-$ABI-amd64
sed -i "s#^include /usr/src/#include $DIR/headers/usr/src/#" "$KDIR/Makefile"
make -s -C "$KDIR" M="$DIR/raw_gadget" modules >&2 || missing "raw_gadget.ko did not build"
cp "$DIR/raw_gadget/raw_gadget.ko" "$DIR/raw_gadget.ko"
# What is unpacked is all that is used again; a kernel the archive has
# since replaced is not.
rm -rf "$DIR/debs"
for other in "$CACHE"/"$SERIES".*-*/; do
    [ "${other%/}" = "$DIR" ] || rm -rf "${other%/}"
done
touch "$DIR/done"
echo "prepare_kernel: kernel $ABI ready in $((SECONDS - start)) s" >&2
echo "$DIR"
