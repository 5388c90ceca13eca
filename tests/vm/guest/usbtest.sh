# The kernel's own USB test suite: its test driver (usbtest) and program (testusb) against
# a device that says it is Gadget Zero. The kernel's SourceSink function on the dummy
# controller comes first and shows what this kernel passes; the fake server's source/sink
# device through the client must pass the same. Sourced by tests.sh with the dummy
# controller loaded and no client running.

# One test a row: its number and testusb's arguments. The counts and lengths are small, as
# the machine is emulated. Reads from the device are whole packets (512 bytes at high
# speed), so that none ends in an overflow, and so are the entries of a scatter-gather list,
# which the dummy controller takes no other way; single writes vary into short packets. The
# interrupt tests need an interrupt endpoint, which Gadget Zero lacks.
usbtest_rows='
0 -c 1
1 -c 8 -s 1024
2 -c 8 -s 1024
3 -c 8 -s 1024 -v 421
4 -c 8 -s 1024 -v 512
5 -c 2 -g 4 -s 1024
6 -c 2 -g 4 -s 1024
7 -c 2 -g 4 -s 1024 -v 512
8 -c 2 -g 4 -s 1024 -v 512
9 -c 2
10 -c 2 -g 16
11 -c 4 -s 1024
12 -c 4 -s 1024
13 -c 2
14 -c 12 -s 1024 -v 127
17 -c 4 -s 1024
18 -c 4 -s 1024
19 -c 4 -s 1024
20 -c 4 -s 1024
21 -c 12 -s 1024 -v 127
24 -c 2 -g 4 -s 512
27 -c 2 -g 4 -s 1024
28 -c 2 -g 4 -s 1024
29 -c 2
'
# The isochronous tests, on Gadget Zero's alternate setting 1, which holds its isochronous
# endpoints: 4 URBs of 3 packets in flight, each transfer of whole packets, as a packet the
# device fills beyond the host's room is an overflow. Tests 22 and 23 take buffers at odd
# addresses. Both paths take one packet of 1024 bytes every 2^(8-1) microframes (16 ms), not
# the function's default of one a millisecond: Raw Gadget holds one request per endpoint,
# and under emulation the client's endpoint thread does not always queue the next one
# within a millisecond, which a board's does; the packet of a frame without one is lost.
usbtest_iso_interval=8
usbtest_iso_rows='
15 -c 2 -g 4 -s 3072
16 -c 2 -g 4 -s 3072
22 -c 2 -g 4 -s 3072
23 -c 2 -g 4 -s 3072
'
# A test that has not ended by then has hung.
usbtest_seconds=30

# usbtest_bound PATH: usbtest took the first interface of the device as Gadget Zero.
usbtest_bound() {
    driver=$(readlink "/sys/bus/usb/devices/$name:1.0/driver")
    if [ "${driver##*/}" = usbtest ] && dmesg | grep -q "usbtest $name:1.0: Linux gadget zero"; then
        pass "usbtest-$1-bound"
    else
        fail "usbtest-$1-bound" "the interface's driver is '${driver##*/}'"
        return 1
    fi
}

# run_testusb NUMBER ARGUMENTS: testusb's output of the test in /tmp/testusb.out; false when
# it has not ended within the watchdog's time. It is killed then, but a test driver that
# waits in the kernel without end keeps it, and usbfs's lock on the device with it.
run_testusb() {
    # shellcheck disable=SC2086
    testusb -D "$node" -t "$1" $2 > /tmp/testusb.out 2>&1 < /dev/null &
    testusb_pid=$!
    if wait_for "$usbtest_seconds" sh -c "! kill -0 $testusb_pid"; then
        wait "$testusb_pid"
        return 0
    fi
    echo "--- testusb's kernel stack"
    cat "/proc/$testusb_pid/stack"
    kill -9 "$testusb_pid"
    return 1
}

# run_usbtest PATH ROWS: every row against the device at $node; false after a test that hung,
# which leaves the device held, or after which the device was gone. testusb prints
# "test N, <time>" for a test passed and "test N --> <errno>" for one failed, and nothing for
# a test that the device cannot take.
# A failure shows the kernel's lines of that test and, through the client, the client's log
# and the fake server's errors (data off the pattern) of that time.
run_usbtest() {
    ended=
    while read -r number arguments; do
        [ -n "$number" ] || continue
        [ -n "$ended" ] || [ -e "$node" ] || ended="the device left after test $previous"
        previous=$number
        if [ -n "$ended" ]; then
            fail "usbtest-$1-$number" "not run: $ended"
            continue
        fi
        kernel_lines=$(dmesg | wc -l)
        client_lines=$(lines_of /tmp/client.log)
        server_lines=$(lines_of /tmp/server.err)
        if run_testusb "$number" "$arguments"; then
            grep -q " test $number, " /tmp/testusb.out && { pass "usbtest-$1-$number"; continue; }
            fail "usbtest-$1-$number" "testusb $arguments: $(grep " test $number " /tmp/testusb.out ||
                tr '\n' ' ' < /tmp/testusb.out)"
        else
            ended="test $number hung"
            fail "usbtest-$1-$number" "testusb $arguments hung (watchdog of $usbtest_seconds s)"
        fi
        echo "--- kernel log of test $number"
        dmesg | tail -n +$((kernel_lines + 1))
        if [ "$1" = client ]; then
            echo "--- client log of test $number"
            tail -n +$((client_lines + 1)) /tmp/client.log
            echo "--- fake server's errors of test $number"
            tail -n +$((server_lines + 1)) /tmp/server.err
        fi
    done << END
$2
END
    [ -z "$ended" ] && [ -e "$node" ]
}

# control_is NAME EXPECTED ARGUMENTS...: qn-usbfs control's line for the request.
control_is() {
    request=$1
    expected=$2
    shift 2
    line=$(qn-usbfs control "$node" "$@" 2>&1)
    if [ "$line" = "$expected" ]; then pass "$request"; else fail "$request" "'$line', not '$expected'"; fi
}

# vendor_requests PATH: a vendor request without a data stage that the device refuses is
# stalled, and the next one, which it accepts, succeeds; a buffer written with Gadget Zero's
# control write (0x5b) reads back with its read (0x5c).
vendor_requests() {
    control_is "usbtest-$1-vendor-refused-stalls" "control failed EPIPE" 0x40 0x5d 0 0
    control_is "usbtest-$1-vendor-accepted-succeeds" "control ok length=0" 0x40 0x5b 0 0
    buffer=$(head -c 100 /dev/urandom | od -An -tx1 -v | tr -d ' \n')
    control_is "usbtest-$1-vendor-write" "control ok length=100" 0x40 0x5b 0 0 "$buffer"
    control_is "usbtest-$1-vendor-read-back" "control ok length=100 data=$buffer" 0xc0 0x5c 0 0 100
}

# usbtest_suite PATH: the device 0525:a4a0 is there, usbtest has it, and the rows and the
# vendor requests run.
usbtest_suite() {
    found=$(usb_device 0525 a4a0) || { fail "usbtest-$1" "no device 0525:a4a0 enumerated"; return 1; }
    name=${found% *}
    node=${found#* }
    usbtest_bound "$1" || return 1
    run_usbtest "$1" "$usbtest_rows" || return 1
    vendor_requests "$1"
}

# usbtest_iso PATH: the isochronous rows, with usbtest bound again to the interface's
# alternate setting 1 (by itself it takes the first setting with bulk endpoints).
usbtest_iso() {
    echo 1 > /sys/module/usbtest/parameters/alt
    echo "$name:1.0" > /sys/bus/usb/drivers/usbtest/unbind
    echo "$name:1.0" > /sys/bus/usb/drivers/usbtest/bind
    usbtest_bound "$1-iso" && run_usbtest "$1" "$usbtest_iso_rows"
    echo -1 > /sys/module/usbtest/parameters/alt
}

echo "== the kernel's USB test suite against the kernel's own SourceSink function"
usbtest_started=$(date +%s)
modprobe usbtest
# Zeros, the pattern that usbtest checks by default.
source_sink_gadget zero 0x0525 0xa4a0 0 "$usbtest_iso_interval"
usbtest_suite kernel && usbtest_iso kernel
echo "" > "$gadget/UDC"
check usbtest-kernel-function-gone qn-usbfs gone "$name" 10

echo "== the kernel's USB test suite through the client"
start_server --device \
    address=1,vid=0525,pid=a4a0,kind=vendor-bulk,behaviour=source-sink,speed=high,iso-interval=$usbtest_iso_interval
start_client
if wait_for 20 listed_free "(fakehost.1)" && [ "$(control USE,fakehost.1)" = OK ]; then
    { usbtest_suite client && usbtest_iso client; } || show_log
else
    fail usbtest-client-use "the device was not listed or not used"
    show_log
fi
stop_client exit-after-usbtest
stop_server
echo "the kernel's USB test suite took $(($(date +%s) - usbtest_started)) s"
