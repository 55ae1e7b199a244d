#!/usr/bin/env bash
# Boots Debian's own kernel under QEMU (TCG) with a small initramfs that runs
# the unchanged tool against the module, row after row, in one boot, and
# brings each row's results back over 9p.  The module comes by one of two
# transports:
#   gadget    the gadget program in the guest, through Raw Gadget on dummy_hcd
#   usbredir  the device program here on the host, behind QEMU's usb-redir
#             device on an emulated host controller: xhci (qemu-xhci), ehci
#             (usb-ehci), both at high speed, or uhci (piix3-usb-uhci) at
#             full speed; the guest's own xhci_hcd, ehci_hcd or uhci_hcd
#             drives it.  The guest says on its second serial port which row
#             it plugs in and when the row ends.
#
# Usage: run_guest.sh KERNEL_DIR OUT_DIR TRANSPORT CONTROLLER TOOL DEVICE RECORDER SEED_DIR ROW...
#   KERNEL_DIR  what prepare_kernel.sh printed
#   OUT_DIR     emptied, then filled with one folder per row: stdout, stderr,
#               status, captures/, run.pcap, device.log; and console.log
#   TRANSPORT   gadget (CONTROLLER dummy_hcd) or usbredir (xhci, ehci, uhci)
#   DEVICE      the gadget or the usbredir device program
#   SEED_DIR    files put in the capture folder before each row (earlier captures)
# Exit status 2: QEMU or busybox is missing (the caller skips).
set -euo pipefail

[ $# -ge 9 ] || { echo "usage: $0 KERNEL_DIR OUT_DIR TRANSPORT CONTROLLER TOOL DEVICE RECORDER SEED_DIR ROW..." >&2; exit 64; }
KERNEL_DIR=$1 OUT_DIR=$2 TRANSPORT=$3 CONTROLLER=$4 TOOL=$5 DEVICE=$6 RECORDER=$7 SEED_DIR=$8
shift 8
HERE=$(cd "$(dirname "$0")" && pwd)
# The guest's seconds at most (real_stack_test sets it from the number of rows).
GUEST_TIME_LIMIT=${USB_GRAB4_GUEST_TIME_LIMIT:-900}

# The host controller: its driver in the guest, QEMU's device, the speed.
case "$TRANSPORT/$CONTROLLER" in
gadget/dummy_hcd) DRIVERS="dummy_hcd raw_gadget" ;;
usbredir/xhci) DRIVERS=xhci_pci QEMU_CONTROLLER=qemu-xhci SPEED=high ;;
usbredir/ehci) DRIVERS=ehci_pci QEMU_CONTROLLER=usb-ehci SPEED=high ;;
usbredir/uhci) DRIVERS=uhci_hcd QEMU_CONTROLLER=piix3-usb-uhci SPEED=full ;;
*) echo "run_guest: no transport $TRANSPORT on controller $CONTROLLER" >&2; exit 64 ;;
esac

missing() { echo "run_guest: $*" >&2; exit 2; }
command -v qemu-system-x86_64 >/dev/null || missing "needs qemu-system-x86_64 (Debian: qemu-system-x86)"
BUSYBOX=$(command -v busybox || true)
[ -n "$BUSYBOX" ] && ! ldd "$BUSYBOX" >/dev/null 2>&1 || missing "needs a static busybox (Debian: busybox-static)"
for tool in cpio gzip objcopy ldd; do
    command -v $tool >/dev/null || missing "needs $tool"
done
[ -x "$DEVICE" ] || missing "no device program $DEVICE (the usbredir one needs libusbredirparser-dev)"

MODULES=$(find "$KERNEL_DIR/image/lib/modules" -mindepth 2 -maxdepth 2 -name kernel -type d)
[ -d "$MODULES" ] || missing "no modules in $KERNEL_DIR/image"

rm -rf "$OUT_DIR"
mkdir -p "$OUT_DIR"
ROOT=$OUT_DIR/.initramfs
mkdir -p "$ROOT"/{bin,dev,proc,sys,tmp,out,modules,seed,lib64,lib/x86_64-linux-gnu,usr/lib/x86_64-linux-gnu}

# A module's file and the modules it needs, read from its .modinfo.
module_file() {
    local name=${1//-/_}
    if [ "$name" = raw_gadget ]; then echo "$KERNEL_DIR/raw_gadget.ko"; return; fi
    find "$MODULES" -name '*.ko' | awk -v n="$name" '{ f = $0; sub(/.*\//, "", f); sub(/\.ko$/, "", f); gsub(/-/, "_", f); if (f == n && !found) found = $0 } END { if (found) print found }'
}
module_depends() {
    objcopy -O binary --only-section=.modinfo "$1" /dev/stdout 2>/dev/null |
        tr '\0' '\n' | sed -n 's/^depends=//p' | tr ',' ' '
}
declare -A LOADED=()
ORDER=()
add_module() {  # its dependencies first
    local name=${1//-/_} file dep
    [ -z "${LOADED[$name]:-}" ] || return 0
    LOADED[$name]=1
    file=$(module_file "$name")
    [ -n "$file" ] || missing "module $name is not in the kernel package"
    for dep in $(module_depends "$file"); do add_module "$dep"; done
    cp "$file" "$ROOT/modules/$name.ko"
    ORDER+=("$name")
}
for module in virtio_pci 9pnet_virtio 9p usbmon $DRIVERS; do add_module "$module"; done
printf '%s\n' "${ORDER[@]}" > "$ROOT/modules/order"

# Programs and the shared libraries they load.
cp "$BUSYBOX" "$ROOT/bin/busybox"
ln -s busybox "$ROOT/bin/sh"
GUEST_PROGRAMS=("$TOOL" "$RECORDER")
[ "$TRANSPORT" = usbredir ] || GUEST_PROGRAMS+=("$DEVICE")
for program in "${GUEST_PROGRAMS[@]}"; do
    cp "$program" "$ROOT/bin/"
    for lib in $(ldd "$program" | grep -o '/[^ ]*'); do
        mkdir -p "$ROOT$(dirname "$lib")"
        cp -L "$lib" "$ROOT$lib"
    done
done
cp -r "$SEED_DIR"/. "$ROOT/seed/"
{
    echo "TOOL=/bin/$(basename "$TOOL")"
    echo "TRANSPORT=$TRANSPORT"
    echo "GADGET=/bin/$(basename "$DEVICE")"
    echo "RECORDER=/bin/$(basename "$RECORDER")"
    echo "ROWS='$*'"
} > "$ROOT/plan"
cp "$HERE/guest_init.sh" "$ROOT/init"
chmod 755 "$ROOT/init"
(cd "$ROOT" && find . | cpio -o -H newc --quiet | gzip -1) > "$OUT_DIR/initramfs.gz"
rm -rf "$ROOT"

# The usbredir device program listens on two sockets before QEMU connects to
# them: the usb-redir device's and the guest's second serial port's.
QEMU_USB=()
DEVICE_PID=
if [ "$TRANSPORT" = usbredir ]; then
    SOCKETS=$(mktemp -d /tmp/usb_grab4_redir.XXXXXX)
    trap 'rm -rf "$SOCKETS"; [ -z "$DEVICE_PID" ] || kill "$DEVICE_PID" 2>/dev/null || true' EXIT
    "$DEVICE" "$SPEED" "$SOCKETS/redir" "$SOCKETS/rows" "$OUT_DIR" 2> "$OUT_DIR/device_program.log" &
    DEVICE_PID=$!
    for i in $(seq 100); do [ -S "$SOCKETS/rows" ] && break; sleep 0.05; done
    [ -S "$SOCKETS/rows" ] || { echo "run_guest: the device program did not start" >&2; cat "$OUT_DIR/device_program.log" >&2; exit 1; }
    QEMU_USB=(-device "$QEMU_CONTROLLER,id=usb"
              -chardev "socket,id=redir,path=$SOCKETS/redir"
              -device "usb-redir,chardev=redir,bus=usb.0"
              -chardev "socket,id=rows,path=$SOCKETS/rows"
              -serial chardev:rows)
fi

# KVM on these machines may be nested and then crawls: TCG, explicitly.
start=$SECONDS
timeout --foreground "$GUEST_TIME_LIMIT" qemu-system-x86_64 \
    -accel tcg -m 1024 -smp 2 -nodefaults -nographic -no-reboot \
    -kernel "$KERNEL_DIR/vmlinuz" -initrd "$OUT_DIR/initramfs.gz" \
    -append "console=ttyS0 panic=-1 quiet loglevel=4" \
    -serial "file:$OUT_DIR/console.log" "${QEMU_USB[@]}" \
    -virtfs "local,path=$OUT_DIR,mount_tag=results,security_model=none,id=results" \
    </dev/null > "$OUT_DIR/qemu.log" 2>&1 || { echo "run_guest: QEMU failed or ran past ${GUEST_TIME_LIMIT} s" >&2; cat "$OUT_DIR/qemu.log" >&2; exit 1; }
rm -f "$OUT_DIR/initramfs.gz"
echo "run_guest: $CONTROLLER guest ran $((SECONDS - start)) s" >&2
[ -f "$OUT_DIR/finished" ] || { echo "run_guest: the guest did not finish its rows; see $OUT_DIR/console.log" >&2; exit 1; }
