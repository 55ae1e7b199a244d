#!/bin/sh
# The guest's first process: loads the USB modules, then runs each row of
# /plan: the usbmon recorder, the module playing the row, the tool once, and
# brings back what they left in /out (9p, the host's result folder).  The
# module is the gadget here in the guest (TRANSPORT gadget), or the device
# program on the host behind usb-redir (TRANSPORT usbredir), told on the
# second serial port which row to plug in and when the row ends.
export PATH=/bin
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
. /plan
for module in $(cat /modules/order); do
    insmod /modules/$module.ko || echo "guest: insmod $module failed"
done
mount -t 9p -o trans=virtio,version=9p2000.L,msize=524288 results /out || poweroff -f

ROWS_PORT=/dev/ttyS1
[ "$TRANSPORT" = usbredir ] && stty -F $ROWS_PORT raw -echo

now_ms() { awk '{ printf "%d\n", $1 * 1000 }' /proc/uptime; }

# The module's sysfs folder once the kernel has configured it, or nothing.
module_configured() {
    for device in /sys/bus/usb/devices/*; do
        [ "$(cat $device/idVendor 2>/dev/null)" = 833c ] || continue
        [ -n "$(cat $device/bConfigurationValue 2>/dev/null)" ] && echo $device
    done
}

# The module's sysfs folder while it is on the bus.
module_present() {
    for device in /sys/bus/usb/devices/*; do
        [ "$(cat $device/idVendor 2>/dev/null)" = 833c ] && echo $device
    done
}

# Waits up to $1 s for process $2 to end, then kills it.
stop_within() {
    for i in $(seq $(( $1 * 10 ))); do
        [ -d /proc/$2 ] || return 0
        sleep 0.1
    done
    echo "guest: process $2 did not stop; killed"
    kill -KILL $2
}

run_row() {
    row=$1
    out=/out/$row
    work=/tmp/$row
    mkdir -p $out $work/captures
    chmod 700 $work/captures
    cp /seed/* $work/captures/ 2>/dev/null
    chmod 600 $work/captures/*

    rm -f /tmp/ready
    $RECORDER usbmon0 $out/run.pcap /tmp/ready 2> $out/recorder.log &
    recorder=$!
    for i in $(seq 100); do [ -f /tmp/ready ] && break; sleep 0.1; done

    start=$(now_ms)
    if [ "$TRANSPORT" = usbredir ]; then
        echo "plug $row" > $ROWS_PORT
    else
        $GADGET $row > $out/device.log 2>&1 &
        gadget=$!
    fi
    for i in $(seq 200); do [ -n "$(module_configured)" ] && break; sleep 0.1; done
    echo "$(( $(now_ms) - start ))" > $out/enumeration_ms

    start=$(now_ms)
    (cd $work && $TOOL > $out/stdout 2> $out/stderr; echo $? > $out/status)
    echo "$(( $(now_ms) - start ))" > $out/tool_ms

    echo "guest: row $row: tool done, unplugging"
    if [ "$TRANSPORT" = usbredir ]; then
        echo "unplug $row" > $ROWS_PORT
        for i in $(seq 100); do [ -z "$(module_present)" ] && break; sleep 0.1; done
    else
        # Ending the gadget takes the module off the bus.
        kill -KILL $gadget 2>/dev/null
        wait $gadget
    fi
    sleep 0.3
    echo "guest: row $row: stopping the recorder"
    kill -TERM $recorder
    stop_within 10 $recorder
    wait $recorder
    echo $? > $out/recorder_status
    mkdir -p $out/captures
    cp $work/captures/* $out/captures/ 2>/dev/null
    echo "guest: row $row done: tool exit $(cat $out/status), $(cat $out/tool_ms) ms"
}

for row in $ROWS; do
    run_row $row
done
dmesg > /out/dmesg.log
touch /out/finished
sync
umount /out
poweroff -f
