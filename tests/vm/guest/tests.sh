# The real client on a real kernel: the device it presents is enumerated by the kernel's own
# USB host (dummy_hcd, the other side of the dummy device controller) and used through usbfs.
. /vm/lib.sh

legacy=/lib/modules/$(uname -r)/kernel/drivers/usb/gadget/legacy

# startup_fails NAME TEXT: the client ends at start-up with status 1, saying TEXT.
startup_fails() {
    out=$(qnclient -e -c /tmp/none.ini -l /tmp/check.log 2>&1)
    status=$?
    if [ "$status" -eq 1 ] && echo "$out" | grep -qF "$2"; then
        pass "$1"
    else
        fail "$1" "status $status, printed: $out"
    fi
}

# sysfs_is NAME DEVICE FILE VALUE: a file of the device's entry in /sys/bus/usb/devices.
sysfs_is() {
    value=$(cat "/sys/bus/usb/devices/$2/$3" 2> /dev/null)
    if [ "$value" = "$4" ]; then pass "$1"; else fail "$1" "$3 is '$value', not '$4'"; fi
}

# use_device ADDRESS VID PID: USE answers OK and the kernel enumerates the device; sets
# $name (its sysfs entry) and $node (its usbfs node).
use_device() {
    answer=$(control "USE,fakehost.$1")
    [ "$answer" = OK ] || { fail "use-$1" "USE answered '$answer'"; return 1; }
    found=$(usb_device "$2" "$3") || { fail "use-$1" "no device $2:$3 enumerated"; show_log; return 1; }
    name=${found% *}
    node=${found#* }
    pass "use-$1"
}

# stop_using ADDRESS: STOP USING answers OK, the device leaves the kernel's view and its
# server offers it again.
stop_using() {
    answer=$(control "STOP USING,fakehost.$1")
    [ "$answer" = OK ] || fail "stop-using-$1" "STOP USING answered '$answer'"
    check "stop-using-$1-device-gone" qn-usbfs gone "$name" 10
    check "stop-using-$1-released-at-server" wait_for 10 listed_free "(fakehost.$1)"
}

# stick_disk DEVICE: the name of the SCSI disk that usb-storage made of the device's first
# interface, once it is there.
stick_disk() {
    wait_for 20 sh -c "ls /sys/bus/usb/devices/$1:1.0/host*/target*/*/block/ | grep -q ." || return 1
    ls /sys/bus/usb/devices/"$1":1.0/host*/target*/*/block/
}

echo "== Raw Gadget check at start-up"
modprobe usb-common
modprobe usbcore
startup_fails startup-without-controller-class \
    "Cannot open /sys/class/udc, do you have permission and USB DEVICE capabilities?"
modprobe udc-core
startup_fails startup-without-controller \
    "Error, USB Device (UDC) mode supported, but you do not have the UDC drivers available"
modprobe dummy_hcd
mv "$legacy/raw_gadget.ko" /tmp/raw_gadget.ko
depmod
qnclient -e -c /tmp/none.ini -l /tmp/check.log > /dev/null 2>&1
status=$?
# There is no compiler here, so building the module fails.
if [ "$status" -eq 1 ] && grep -qF "Compiling the gadget driver returned an error" /tmp/check.log; then
    pass startup-without-module-file
else
    fail startup-without-module-file "status $status: $(cat /tmp/check.log)"
fi

# With a compiler the module is built from the client's carried sources, installed and
# loaded. This machine has none: a stand-in make checks the build directory's files and
# gives the module built for this kernel.
rm -rf /tmp/qng_*
mkdir -p /usr/local/bin
cat > /usr/local/bin/make << 'END'
#!/bin/sh
grep -q "usb_raw_init" raw_gadget.c && grep -q "USB_RAW_IOCTL_INIT" raw_gadget.h &&
    grep -q "^obj-m := raw_gadget.o" Makefile && cp /tmp/raw_gadget.ko raw_gadget.ko
END
chmod +x /usr/local/bin/make

# A string descriptor of 64 bytes, a whole number of endpoint 0's packets but shorter than the
# host asks for: the data stage must end with a zero-length packet.
long_name="Keyboard with a long name 64 by"
# The stick's image is a copy, so that what the guest writes can be told from what was there.
cp /vm/disk.img /tmp/disk.img
start_server --serial FAKE-VM \
    --device address=1,vid=1d6b,pid=0104,product=Loopback,vendor=Maker,serial=L-1 \
    --device "address=2,vid=1d6b,pid=0105,product=$long_name,kind=hid-interrupt,speed=full" \
    --device address=3,vid=1d6b,pid=0106,product=Overlong,echo-length=ffff \
    --device address=4,vid=1d6b,pid=0107,product=Stick,vendor=Maker,kind=mass-storage,behaviour=disk,image=/tmp/disk.img
start_client
if wait_for 20 listed_free "Loopback (fakehost.1)"; then
    pass startup-check-passes
else
    fail startup-check-passes "the client did not list the server's devices"
    show_log
fi
check startup-loaded-raw-gadget sh -c 'lsmod | grep -q "^raw_gadget"'
check startup-installed-module cmp -s /tmp/raw_gadget.ko "$legacy/raw_gadget.ko"
check startup-updated-module-dependencies grep -q "legacy/raw_gadget.ko" "/lib/modules/$(uname -r)/modules.dep"
check startup-removed-build-directory sh -c '! ls -d /tmp/qng_* 2> /dev/null'

echo "== a high-speed bulk device"
if use_device 1 1d6b 0104; then
    sysfs_is bulk-vendor "$name" idVendor 1d6b
    sysfs_is bulk-product "$name" idProduct 0104
    sysfs_is bulk-speed "$name" speed 480
    sysfs_is bulk-configuration "$name" bConfigurationValue 1
    sysfs_is bulk-product-string "$name" product Loopback
    sysfs_is bulk-serial-string "$name" serial L-1
    check bulk-loopback qn-usbfs loopback "$node" 0 0x02 0x81 0 1 511 512 513 4096 10000
    stop_using 1
fi

echo "== a full-speed HID device"
if use_device 2 1d6b 0105; then
    sysfs_is hid-speed "$name" speed 12
    sysfs_is hid-64-byte-product-string "$name" product "$long_name"
    reports=$(qn-usbfs interrupt "$node" 0 0x81 3)
    echo "$reports"
    if [ "$(echo "$reports" | grep -c '^interrupt report=')" -eq 3 ]; then
        pass hid-reports
    else
        fail hid-reports "$reports"
    fi
    stop_using 2
fi

echo "== a server that answers every control request as if it asked for 0xFFFF bytes"
if use_device 3 1d6b 0106; then
    sysfs_is overlong-configuration "$name" bConfigurationValue 1
    sysfs_is overlong-product-string "$name" product Overlong
    stop_using 3
fi

echo "== a host that gives up a control transfer while the server holds the answer"
# hold_and_abandon NAME: the server holds its answers to control requests (SIGUSR2) while the
# host discards its request for the device descriptor, then gives the answer, which waits at
# endpoint 0 for a host that has gone. Nothing else may wait for it.
abandoned=0
hold_and_abandon() {
    abandoned=$((abandoned + 1))
    kill -USR2 "$server_pid"
    wait_for 5 test "$(grep -c 'control answers held' /tmp/server.err)" -ge "$abandoned" ||
        { fail "$1" "the server did not hold its answers"; return 1; }
    line=$(qn-usbfs abandon "$node" 80 06 0100 0 18 500 2>&1)
    kill -USR2 "$server_pid"
    wait_for 5 test "$(grep -c 'control answers released' /tmp/server.err)" -ge "$abandoned" ||
        { fail "$1" "the server did not answer"; return 1; }
    # The answer reaches endpoint 0.
    sleep 1
    case "$line" in
    "abandon discarded "*) pass "$1" ;;
    *) fail "$1" "$line" ;;
    esac
}
if use_device 1 1d6b 0104; then
    hold_and_abandon abandon-discarded
    answer=$(control "STOP USING,fakehost.1")
    [ "$answer" = OK ] || fail abandon-stop-using "STOP USING answered '$answer'"
    check abandon-stop-using-device-gone qn-usbfs gone "$name" 3
    check abandon-stop-using-released-at-server wait_for 5 listed_free "(fakehost.1)"
    if use_device 2 1d6b 0105; then
        pass abandon-use-another-device
        hold_and_abandon abandon-discarded-again
        control EXIT > /dev/null
        if wait_for 15 sh -c "! kill -0 $client_pid"; then
            wait "$client_pid"
            pass abandon-exit-ends-client
        else
            fail abandon-exit-ends-client "still running"
            show_threads
            kill -9 "$client_pid"
            wait "$client_pid"
        fi
        check abandon-exit-device-gone qn-usbfs gone "$name" 5
        start_client
        wait_for 20 listed_free "Loopback (fakehost.1)" || fail abandon-client-starts-again "no devices listed"
    fi
fi

echo "== a USB stick"
modprobe usb-storage
modprobe sd_mod
# ext4 asks for its checksum driver by name, which nothing here loads on demand.
modprobe crc32c_generic
modprobe ext4
modprobe loop
mkdir -p /mnt/stick /mnt/image
if use_device 4 1d6b 0107; then
    if disk=$(stick_disk "$name"); then
        pass stick-disk
        # The size in 512-byte sectors.
        check stick-disk-size test "$(cat "/sys/block/$disk/size")" -eq $(($(stat -c %s /tmp/disk.img) / 512))
        if mount -t ext2 "/dev/$disk" /mnt/stick; then
            pass stick-mount
            check stick-read-back sh -c 'cd /mnt/stick && sha256sum -c -s /vm/known.sha256'
            cp /vm/written.bin /mnt/stick/written.bin
            check stick-write-unmount umount /mnt/stick
            # Looked at through a loop device: the file is in the server's image.
            if mount -t ext2 -o ro,loop /tmp/disk.img /mnt/image; then
                check stick-write-in-image cmp /vm/written.bin /mnt/image/written.bin
                umount /mnt/image
            else
                fail stick-write-in-image "the server's image does not mount"
            fi
            mount -t ext2 "/dev/$disk" /mnt/stick
        else
            fail stick-mount "mount: $(dmesg | tail -n 5)"
        fi
    else
        fail stick-disk "no disk: $(dmesg | tail -n 5)"
        show_log
    fi
    # STOP USING while the file system is mounted.
    stop_using 4
    check stick-stopped-client-runs kill -0 "$client_pid"
    umount /mnt/stick 2> /dev/null
    if use_device 4 1d6b 0107 && disk=$(stick_disk "$name") && mount -t ext2 -o ro "/dev/$disk" /mnt/stick; then
        check stick-used-again-reads-written cmp /vm/written.bin /mnt/stick/written.bin
        umount /mnt/stick
    else
        fail stick-used-again "$(dmesg | tail -n 5)"
    fi
    stop_using 4
fi

echo "== a USB stick meeting bad input"
# SCSI commands passed through to the disk frame their data differently from what their block
# asks for, and wrappers sent past usb-storage break the transport: the stick answers as a
# stick does, and usb-storage resets its port. The host then sets the configuration again,
# and the new bulk IN endpoint takes over the request that the server's stick still holds.
# This kernel's Raw Gadget tells the client of no bus reset, so the server's stick hears of
# none either: after a bad wrapper it stalls until a Bulk-Only reset, which usb-storage does
# not send after a port reset that succeeded; it gives up on the stick, which is used anew.
# Block 2 holds the file system's superblock, which is not all zeros.
superblock=$(dd if=/tmp/disk.img bs=512 skip=2 count=1 2> /dev/null | od -An -tx1 -v | tr -d ' \n')
# scsi_is NAME LENGTH BLOCK EXPECTED: the line of the passed-through command matches EXPECTED
# (a grep pattern).
scsi_is() {
    line=$(qn-usbfs scsi "/dev/$disk" "$2" "$3" 2>&1)
    if echo "$line" | grep -q "$4"; then pass "$1"; else fail "$1" "$line"; fi
}
# stick_reads: the stick's disk is there and reads block 2 as the image holds it.
stick_reads() {
    disk=$(ls /sys/bus/usb/devices/"$name":1.0/host*/target*/*/block/ 2> /dev/null) &&
        qn-usbfs scsi "/dev/$disk" 512 28000000000200000100 |
        grep -q "^scsi status=0x00 host=0x0000 .* residue=0 data=$superblock "
}
# stick_back NAME: the disk reads again after usb-storage's reset; used again first where
# the reset ended the presentation. Where usb-storage gave up on the stick (above), or Raw
# Gadget itself did (a request that the controller refused during the reset puts it into
# its failed state, which the client cannot see), STOP USING and USE present it anew.
stick_back() {
    deadline=$(($(date +%s) + 20))
    until stick_reads || listed_free "(fakehost.4)"; do
        if [ "$(date +%s)" -ge "$deadline" ]; then
            echo "the stick did not come back: $(dmesg | grep -c 'device is not running') requests ignored by Raw Gadget"
            control "STOP USING,fakehost.4" > /dev/null
            wait_for 10 listed_free "(fakehost.4)" || { fail "$1" "not released"; show_threads; return; }
            break
        fi
        sleep 0.5
    done
    if stick_reads; then
        pass "$1"
        return
    fi
    # A use made while usb-storage still resets the port can meet the same end again; the
    # second use comes once the port has settled.
    for attempt in 1 2; do
        echo "the reset ended the presentation; the stick is used again (use $attempt)"
        if use_device 4 1d6b 0107 && wait_for 20 stick_reads; then
            pass "$1"
            return
        fi
        echo "the stick does not read: $(dmesg | tail -n 3)"
        control "STOP USING,fakehost.4" > /dev/null
        wait_for 10 listed_free "(fakehost.4)" || break
    done
    fail "$1" "$(dmesg | tail -n 5)"
}
if use_device 4 1d6b 0107 && disk=$(stick_disk "$name"); then
    # INQUIRY gives its 36 bytes and ends the data with a short packet.
    scsi_is stick-residue-short-packet 96 120000002400 "^scsi status=0x00 host=0x0000 .* residue=60 "
    # One block where the host asks for two: a whole packet, then a stall ends the data.
    scsi_is stick-residue-stall 1024 28000000000200000100 \
        "^scsi status=0x00 host=0x0000 .* residue=512 data=$superblock "
    # Two blocks where the host asks for one: a phase error, which usb-storage answers with
    # DID_ERROR and a reset of the port.
    scsi_is stick-phase-error 512 28000000000200000200 "^scsi status=0x00 host=0x0007 "
    stick_back stick-phase-error-reads-again
    for fault in signature length; do
        answer=$(qn-usbfs wrapper "$node" 0 0x02 0x81 "$fault" 2>&1)
        [ "$answer" = "wrapper stalled" ] && pass "stick-wrapper-$fault-stalls" ||
            fail "stick-wrapper-$fault-stalls" "$answer"
        # usb-storage takes the interface again and meets the stalled stick.
        echo "$name:1.0" > /sys/bus/usb/drivers/usb-storage/bind
        stick_back "stick-wrapper-$fault-reads-again"
    done
    check stick-bad-input-client-runs kill -0 "$client_pid"
    control "STOP USING,fakehost.4" > /dev/null
    check stick-bad-input-released wait_for 10 listed_free "(fakehost.4)"
else
    fail stick-bad-input "no stick: $(dmesg | tail -n 5)"
    show_log
fi

echo "== the server closing while its device is used"
if use_device 1 1d6b 0104; then
    stop_server
    check server-gone-device-gone qn-usbfs gone "$name" 15
    check server-gone-client-runs kill -0 "$client_pid"
    check server-gone-client-answers client_answers
fi

echo "== EXIT"
control EXIT
if wait_for 15 sh -c "! kill -0 $client_pid"; then
    wait "$client_pid"
    status=$?
    [ "$status" -eq 0 ] && pass exit-status || fail exit-status "status $status"
else
    fail exit-ends-client "still running"
    show_threads
    kill -9 "$client_pid"
    wait "$client_pid"
fi
check exit-no-process sh -c '! pidof qnclient'
check exit-raw-gadget-closed sh -c 'lsmod | grep "^raw_gadget" | grep -q " 0 *$"'
check exit-no-device sh -c '! ls /sys/bus/usb/devices | grep -q "^1-1$"'

echo "== start-up with the module loaded already"
start_client
if wait_for 20 client_answers; then
    pass startup-with-module-loaded
else
    fail startup-with-module-loaded "no answer"
    show_log
fi
grep -q "modprobing" /tmp/client.log && fail startup-with-module-loaded-no-modprobe "$(cat /tmp/client.log)"
stop_client exit-after-startup-with-module-loaded

echo "== multicast DNS discovery"
# The client asks on every IPv4 interface but the loopback address: the server listens on a
# second address of lo and answers the client's query there.
ip addr add 10.77.0.1/24 dev lo
start_server --address 10.77.0.1 --announce _qnusb._tcp --hostname mdnshost \
    --device address=1,vid=1d6b,pid=0104,product=Announced
# Without -e, which would turn auto-find off.
printf '[General]\nAutoFind=1\n' > /tmp/client.ini
qnclient -c /tmp/client.ini -l /tmp/client.log > /tmp/client.out 2>&1 &
client_pid=$!
if wait_for 30 listed_free "Announced (mdnshost.1)"; then
    pass mdns-finds-server-and-lists-its-devices
else
    fail mdns-finds-server-and-lists-its-devices "LIST: $(control LIST)"
    show_log
fi
stop_client exit-after-mdns
stop_server

. /vm/usbtest.sh
. /vm/isostream.sh

echo "VMTEST failures=$failures"
[ "$failures" -eq 0 ]
