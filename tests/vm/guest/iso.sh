# The isochronous streams of the tests job alone (isostream.sh), to measure them without
# the rest of the suite: the device controller and Raw Gadget are loaded first, as the tests
# job leaves them, so that the client's start-up finds the module.
. /vm/lib.sh

modprobe dummy_hcd
modprobe raw_gadget
. /vm/isostream.sh

echo "VMTEST failures=$failures"
[ "$failures" -eq 0 ]
