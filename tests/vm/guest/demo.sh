# Shows the client at work: it uses a device of the fake server, the kernel's USB host
# enumerates it, and data goes through it and back.
. /vm/lib.sh

modprobe dummy_hcd
start_server --device address=1,vid=1d6b,pid=0104,product=Loopback,vendor=Maker,serial=L-1
start_client
wait_for 20 listed_free "Loopback (fakehost.1)" || { show_log; exit 1; }
echo "== the client lists the server's devices"
control LIST
echo "== qnclient -t USE,fakehost.1"
control USE,fakehost.1
found=$(usb_device 1d6b 0104) || { show_log; exit 1; }
name=${found% *}
node=${found#* }
entry=/sys/bus/usb/devices/$name
echo "== the kernel enumerated $name ($node)"
for file in idVendor idProduct speed manufacturer product serial bConfigurationValue; do
    echo "  $file: $(cat "$entry/$file")"
done
echo "== bulk data through the device, the client and the server, and back"
qn-usbfs loopback "$node" 0 0x02 0x81 1 512 10000
echo "== qnclient -t STOP USING,fakehost.1"
control "STOP USING,fakehost.1"
qn-usbfs gone "$name" 10 && echo "  the device has left the kernel's view"
stop_client exit
stop_server
