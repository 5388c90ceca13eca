# An isochronous stream the way a driver makes one (qn-usbfs iso: 4 URBs of 8 packets in
# flight on the IN and the OUT endpoint of alternate setting 1, then setting 0), first
# against the kernel's SourceSink function and then through the client against the fake
# server's source/sink device, both sending and expecting byte i % 63 at byte i of each
# packet, at two intervals. The host's figures of both paths, and what the fake server's
# message log says it sent and received, are printed as "VMTEST INFO" lines. Through the
# client the data must be right, no IN packets may go missing but those of the client's
# read-ahead when the stream ends (and those of requests it gave up, when it says so) and
# no OUT bytes at all, at either interval; at the longer
# one, no more packets may miss their frame than against the kernel's function and a tenth
# of the stream besides, the share that usbtest allows. Between the two paths the same
# stream runs against qn-baregadget, a bare Raw Gadget program that serves the same endpoints
# from memory, the floor of what Raw Gadget delivers here: it must get every OUT byte the
# host delivered and the host every IN byte it sent, and end with the stream; the share of
# packets the client delivers beside the bare program's is printed per direction and
# interval ("VMTEST INFO iso-floor"), a figure and no test. Through the client both
# endpoint threads must run real-time (SCHED_FIFO, priority 10). Sourced by tests.sh and
# iso.sh with the dummy controller and Raw Gadget loaded and no client running.

# One packet of 1024 bytes every 2^(8-1) microframes (16 ms), as in usbtest's isochronous
# tests, which say why, and every 2^(4-1) (1 ms), the function's default, where under
# emulation the client's endpoint threads miss many frames.
stream_intervals="8 4"
stream_timed_interval=8
stream_seconds=4
# An IN endpoint of the client keeps three requests of ten packets out, asking again once the
# host starts on a reply: when the stream ends, the server has sent up to three such replies
# that the host never takes, besides the one it had started on.
stream_read_ahead=40

# figure LINE NAME: the value of NAME=VALUE in qn-usbfs's line.
figure() { echo "$1" | sed -n "s/.* $2=\([^ ]*\).*/\1/p"; }

# delivered LINE: the packets that the host saw moved (status 0).
delivered() { figure "$1" statuses | tr ',' '\n' | sed -n 's/^0://p' | grep . || echo 0; }

# run_stream NAME: streams on $node; sets $stream_in and $stream_out to qn-usbfs's lines
# and prints them; false when the stream did not run or IN data was off the pattern.
run_stream() {
    lines=$(qn-usbfs iso "$node" 0 1 0x83 0x04 "$stream_seconds" 2>&1)
    status=$?
    stream_in=$(echo "$lines" | grep '^iso in ')
    stream_out=$(echo "$lines" | grep '^iso out ')
    echo "$lines" | sed "s/^/VMTEST INFO $1 /"
    [ "$status" -eq 0 ] && [ -n "$stream_in" ] && [ -n "$stream_out" ]
}

# server_counts FROM: "SENT_IN RECEIVED_OUT_BYTES" of the isochronous messages in
# /tmp/messages.txt from line FROM on: the packets the client asked for on 0x83, each of
# which the source/sink device sends whole, and the bytes it brought for 0x04 (a message
# describes ten packets always, the missing ones as empty). A line shows a message's type,
# its payload's length and the payload's first bytes: the endpoint in byte 0, the packet
# count in bytes 13 to 16, 12 bytes a packet from byte 17, then an OUT message's data.
server_counts() {
    tail -n +"$1" /tmp/messages.txt | awk '
        function byte(hex, n) {
            return (index("0123456789abcdef", substr(hex, 2 * n + 1, 1)) - 1) * 16 +
                   index("0123456789abcdef", substr(hex, 2 * n + 2, 1)) - 1
        }
        $4 == 36 || $4 == 77 {
            packets = byte($8, 13) + 256 * byte($8, 14)
            if (byte($8, 0) == 131) sent += packets
            if (byte($8, 0) == 4) bytes += $6 - 17 - 12 * packets
        }
        END { printf "%d %d\n", sent, bytes }'
}

# at_most NAME VALUE BOUND: passes when VALUE is from 0 to BOUND.
at_most() {
    if [ "$2" -ge 0 ] && [ "$2" -le "$3" ]; then pass "$1"; else fail "$1" "$2, not from 0 to $3"; fi
}

# failed LINE: the packets of qn-usbfs's line that did not move.
failed() { echo $(($(figure "$1" packets) - $(delivered "$1"))); }

# kernel_stream INTERVAL: the stream against the kernel's function with that bInterval; sets
# kernel_in_failed_INTERVAL and kernel_out_failed_INTERVAL.
kernel_stream() {
    source_sink_gadget "stream$1" 0x0525 0xa4a0 1 "$1"
    if found=$(usb_device 0525 a4a0); then
        name=${found% *}
        node=${found#* }
        check "iso-stream-kernel-$1" run_stream "iso-stream-kernel interval=$1"
        eval "kernel_in_failed_$1=$(failed "$stream_in") kernel_out_failed_$1=$(failed "$stream_out")"
    else
        fail "iso-stream-kernel-$1" "no device 0525:a4a0 enumerated"
    fi
    echo "" > "$gadget/UDC"
    check "iso-stream-kernel-$1-function-gone" qn-usbfs gone "$name" 10
}

# share LINE: the share of qn-usbfs's packets of that line that moved, as a decimal.
share() { awk -v moved="$(delivered "$1")" -v all="$(figure "$1" packets)" 'BEGIN { printf "%.3f", all ? moved / all : 0 }'; }

# equal NAME VALUE EXPECTED: passes when the two are the same.
equal() { if [ "$2" = "$3" ]; then pass "$1"; else fail "$1" "$2, not $3"; fi; }

# bare_stream INTERVAL: the stream against qn-baregadget with that bInterval; sets
# bare_in_INTERVAL and bare_out_INTERVAL to the shares of packets moved.
bare_stream() {
    qn-baregadget "$1" > /tmp/bare.out 2> /tmp/bare.err &
    bare_pid=$!
    name=
    if found=$(usb_device 1d6b 0110); then
        name=${found% *}
        node=${found#* }
        check "iso-stream-bare-$1" run_stream "iso-stream-bare interval=$1"
        eval "bare_in_$1=$(share "$stream_in") bare_out_$1=$(share "$stream_out")"
    else
        fail "iso-stream-bare-$1" "no device 1d6b:0110 enumerated: $(cat /tmp/bare.err)"
    fi
    # It ends once the host has left the setting, and its device with it.
    if wait_for 10 sh -c "! kill -0 $bare_pid"; then
        wait "$bare_pid"
        check "iso-stream-bare-$1-ends" test $? -eq 0
    else
        fail "iso-stream-bare-$1-ends" "still running"
        kill -9 "$bare_pid"
        wait "$bare_pid"
    fi
    sed "s/^/VMTEST INFO iso-stream-bare interval=$1 /" /tmp/bare.out /tmp/bare.err
    bare_in=$(grep '^bare in ' /tmp/bare.out)
    bare_out=$(grep '^bare out ' /tmp/bare.out)
    equal "iso-stream-bare-$1-in-bytes" "$(figure "$bare_in" bytes)" "$(figure "$stream_in" bytes)"
    equal "iso-stream-bare-$1-out-bytes" "$(figure "$bare_out" bytes)" "$(figure "$stream_out" bytes)"
    equal "iso-stream-bare-$1-out-data" "$(figure "$bare_out" wrong)" 0
    [ -z "$name" ] || check "iso-stream-bare-$1-device-gone" qn-usbfs gone "$name" 10
}

# real_time_threads: how many threads of the client run under SCHED_FIFO at priority 10
# (rt_priority and policy, fields 40 and 41 of a task's stat, the name in field 2 may hold
# spaces).
real_time_threads() {
    cat /proc/"$client_pid"/task/*/stat 2> /dev/null | sed 's/.*) //' | awk '$38 == 10 && $39 == 1' | wc -l
}

# client_stream INTERVAL: the stream through the client on $node, with the bounds above.
client_stream() {
    from=$(($(lines_of /tmp/messages.txt) + 1))
    server_errors=$(lines_of /tmp/server.err)
    log_from=$(($(lines_of /tmp/client.log) + 1))
    (sleep $((stream_seconds / 2)); real_time_threads > /tmp/real-time-threads) &
    sampler=$!
    run_stream "iso-stream-client interval=$1"
    streamed=$?
    wait "$sampler"
    if [ "$streamed" -ne 0 ]; then
        fail "iso-stream-client-$1-in-data" "$stream_in"
        show_log
        return
    fi
    pass "iso-stream-client-$1-in-data"
    equal "iso-stream-client-$1-real-time-threads" "$(cat /tmp/real-time-threads)" 2
    eval "client_in_$1=$(share "$stream_in") client_out_$1=$(share "$stream_out")"
    # Setting 0 ends the stream, whose last OUT packets then reach the server; the counts are
    # taken once they stay the same for a second, or after ten.
    counts=
    tries=0
    until [ "$(server_counts "$from")" = "$counts" ] || [ "$tries" -ge 10 ]; do
        counts=$(server_counts "$from")
        tries=$((tries + 1))
        sleep 1
    done
    # shellcheck disable=SC2086
    set -- "$1" $counts
    in_lost=$(($2 - $(delivered "$stream_in")))
    out_lost_bytes=$(($(figure "$stream_out" bytes) - $3))
    echo "VMTEST INFO iso-stream-server interval=$1 sent-in=$2 received-out-bytes=$3"
    echo "VMTEST INFO iso-stream-client interval=$1 in-lost=$in_lost out-lost-bytes=$out_lost_bytes"
    # A request that the server answers too late is given up and its late reply dropped, as
    # late isochronous data is lost anyway: under a loaded emulation that happens, and its
    # packets are lost beyond the read-ahead by design. The client says so in its log.
    gave_up=$(tail -n +"$log_from" /tmp/client.log | grep -c -e 'not answered within' -e 'answers nothing outstanding')
    if [ "$in_lost" -gt "$stream_read_ahead" ] && [ "$gave_up" -gt 0 ]; then
        echo "VMTEST INFO iso-stream-client interval=$1 in-lost=$in_lost beyond the read-ahead: the client gave up requests answered late ($gave_up lines)"
        pass "iso-stream-client-$1-in-lost"
    else
        at_most "iso-stream-client-$1-in-lost" "$in_lost" "$stream_read_ahead"
    fi
    at_most "iso-stream-client-$1-out-lost" "$out_lost_bytes" 0
    if tail -n +$((server_errors + 1)) /tmp/server.err | grep "off the pattern"; then
        fail "iso-stream-client-$1-out-data" "the server got OUT data off the pattern"
    else
        pass "iso-stream-client-$1-out-data"
    fi
    [ "$1" = "$stream_timed_interval" ] || return
    eval "kernel_in=\${kernel_in_failed_$1:-0} kernel_out=\${kernel_out_failed_$1:-0}"
    at_most "iso-stream-client-$1-in-late" "$(failed "$stream_in")" \
        $((kernel_in + $(figure "$stream_in" packets) / 10))
    at_most "iso-stream-client-$1-out-late" "$(failed "$stream_out")" \
        $((kernel_out + $(figure "$stream_out" packets) / 10))
}

echo "== an isochronous stream against the kernel's own SourceSink function"
stream_started=$(date +%s)
for interval in $stream_intervals; do
    kernel_stream "$interval"
done

echo "== an isochronous stream against a bare Raw Gadget program"
for interval in $stream_intervals; do
    bare_stream "$interval"
done

echo "== an isochronous stream through the client"
devices=
address=0
for interval in $stream_intervals; do
    address=$((address + 1))
    devices="$devices --device address=$address,vid=0525,pid=a4a0,kind=vendor-bulk,behaviour=source-sink"
    devices="$devices,speed=high,pattern=1,iso-interval=$interval"
done
# shellcheck disable=SC2086
start_server --messages /tmp/messages.txt $devices
start_client
if wait_for 20 listed_free "(fakehost.$address)"; then
    address=0
    for interval in $stream_intervals; do
        address=$((address + 1))
        if [ "$(control "USE,fakehost.$address")" = OK ] && found=$(usb_device 0525 a4a0); then
            name=${found% *}
            node=${found#* }
            client_stream "$interval"
        else
            fail "iso-stream-client-$interval-use" "the device was not used or enumerated"
            show_log
        fi
        control "STOP USING,fakehost.$address" > /dev/null
        check "iso-stream-client-$interval-device-gone" qn-usbfs gone "$name" 10
        check "iso-stream-client-$interval-released" wait_for 10 listed_free "(fakehost.$address)"
    done
else
    fail iso-stream-client-listed "the server's devices were not listed"
    show_log
fi
stop_client exit-after-iso-stream
stop_server
cpus=$(grep -c '^processor' /proc/cpuinfo)
for interval in $stream_intervals; do
    for direction in in out; do
        eval "client=\${client_${direction}_$interval:-0} bare=\${bare_${direction}_$interval:-0}"
        echo "VMTEST INFO iso-floor cpus=$cpus interval=$interval $direction client=$client bare=$bare" \
            "client/bare=$(awk -v client="$client" -v bare="$bare" 'BEGIN { printf "%.3f", (bare > 0 ? client / bare : 0) }')"
    done
done
echo "the isochronous streams took $(($(date +%s) - stream_started)) s"
