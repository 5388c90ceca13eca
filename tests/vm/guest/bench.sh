# Bulk throughput from usbfs through the client to the fake server's source/sink device,
# next to the same transfers against the kernel's own source/sink gadget function, which
# answers inside this machine without any network. Prints one "VMBENCH" line per figure.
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

modprobe dummy_hcd

echo "== through the client and the fake server"
start_server --device address=1,vid=1d6b,pid=0104,product=Sink,behaviour=source-sink
start_client
wait_for 20 listed_free "Sink (fakehost.1)" || { fail bench-client "no device listed"; show_log; }
control USE,fakehost.1
measure client || show_log
control EXIT
wait "$client_pid"
stop_server

echo "== the kernel's source/sink function, local"
modprobe libcomposite
modprobe usb_f_ss_lb
mount -t configfs none /sys/kernel/config
gadget=/sys/kernel/config/usb_gadget/bench
mkdir "$gadget"
echo 0x1d6b > "$gadget/idVendor"
echo 0x0104 > "$gadget/idProduct"
mkdir "$gadget/configs/c.1" "$gadget/functions/SourceSink.0"
# No pattern check of the data sunk: the client's rows do not check it either.
echo 2 > "$gadget/functions/SourceSink.0/pattern"
ln -s "$gadget/functions/SourceSink.0" "$gadget/configs/c.1/"
ls /sys/class/udc > "$gadget/UDC"
measure local
echo "" > "$gadget/UDC"

echo "VMTEST failures=$failures"
[ "$failures" -eq 0 ]
