# Bulk throughput from usbfs through the client to the fake server's source/sink device,
# next to the same transfers against the kernel's own source/sink gadget function, which
# answers inside this machine without any network; and a USB stick's read through the
# kernel's SCSI disk, the fake server's disk next to the kernel's mass-storage function.
# Prints one "VMBENCH" line per figure.
. /vm/lib.sh

seconds=5

# bulk_endpoint DEVICE DIRECTION: the address of the first bulk endpoint of that direction
# of the device's first interface, from its sysfs entry.
bulk_endpoint() {
    for endpoint in /sys/bus/usb/devices/"$1":1.0/ep_*; do
        if [ "$(cat "$endpoint/type")" = Bulk ] && [ "$(cat "$endpoint/direction")" = "$2" ]; then
            echo "0x${endpoint##*ep_}"
            return 0
        fi
    done
    return 1
}

# measure PATH: the rows of the gadget that the kernel enumerates as 1d6b:0104.
measure() {
    found=$(usb_device 1d6b 0104) || { fail "bench-$1" "not enumerated"; return 1; }
    name=${found% *}
    node=${found#* }
    in=$(bulk_endpoint "$name" in)
    out=$(bulk_endpoint "$name" out)
    for size in 512 16384 65536; do
        for direction in in out; do
            [ "$direction" = in ] && endpoint=$in || endpoint=$out
            line=$(qn-usbfs bench "$node" 0 "$direction" "$endpoint" "$size" "$seconds") \
                || fail "bench-$1-$direction-$size" "$line"
            echo "VMBENCH path=$1 $line"
        done
    done
}

# read_stick PATH: reads 16 MiB with direct I/O from the disk that usb-storage makes of the
# stick the kernel enumerates as 1d6b:0106.
read_stick() {
    found=$(usb_device 1d6b 0106) || { fail "bench-$1-stick" "not enumerated"; return 1; }
    name=${found% *}
    wait_for 20 sh -c "ls /sys/bus/usb/devices/$name:1.0/host*/target*/*/block/ | grep -q ." ||
        { fail "bench-$1-stick" "no disk"; return 1; }
    disk=$(ls /sys/bus/usb/devices/"$name":1.0/host*/target*/*/block/)
    start=$(cut -d ' ' -f 1 /proc/uptime)
    if ! dd if="/dev/$disk" of=/dev/null bs=1M count=16 iflag=direct 2> /tmp/dd.err ||
        ! grep -q '^16+0 records in' /tmp/dd.err; then
        fail "bench-$1-stick" "$(cat /tmp/dd.err)"
        return 1
    fi
    end=$(cut -d ' ' -f 1 /proc/uptime)
    echo "VMBENCH path=$1 $(awk -v s="$start" -v e="$end" \
        'BEGIN { printf "stick read direct bytes=16777216 seconds=%.2f rate=%.2f MB/s", e - s, 16.777216 / (e - s) }')"
}

modprobe dummy_hcd
modprobe usb-storage
modprobe sd_mod

echo "== through the client and the fake server"
start_server --device address=1,vid=1d6b,pid=0104,product=Sink,behaviour=source-sink \
    --device address=2,vid=1d6b,pid=0106,product=Stick,kind=mass-storage,behaviour=disk,size=16M
start_client
wait_for 20 listed_free "Sink (fakehost.1)" || { fail bench-client "no device listed"; show_log; }
control USE,fakehost.1
measure client || show_log
control "STOP USING,fakehost.1"
qn-usbfs gone "$name" 10
control USE,fakehost.2
read_stick client || show_log
stop_client exit
stop_server

echo "== the kernel's source/sink function, local"
# No pattern check of the data sunk: the client's rows do not check it either.
source_sink_gadget bench 0x1d6b 0x0104 2
measure local
echo "" > "$gadget/UDC"

echo "== the kernel's mass-storage function on a file, local"
modprobe usb_f_mass_storage
dd if=/dev/zero of=/tmp/stick.img bs=1M count=16 2> /dev/null
stick=/sys/kernel/config/usb_gadget/stick
mkdir "$stick"
echo 0x1d6b > "$stick/idVendor"
echo 0x0106 > "$stick/idProduct"
mkdir "$stick/configs/c.1" "$stick/functions/mass_storage.0"
echo /tmp/stick.img > "$stick/functions/mass_storage.0/lun.0/file"
ln -s "$stick/functions/mass_storage.0" "$stick/configs/c.1/"
ls /sys/class/udc > "$stick/UDC"
read_stick local
echo "" > "$stick/UDC"

echo "VMTEST failures=$failures"
[ "$failures" -eq 0 ]
