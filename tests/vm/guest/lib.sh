# Helpers of the guest's jobs (busybox sh).

failures=0

pass() { echo "VMTEST PASS $1"; }

# fail NAME WHY
fail() {
    echo "VMTEST FAIL $1: $2"
    failures=$((failures + 1))
}

# check NAME COMMAND...: passes when the command succeeds.
check() {
    name=$1
    shift
    if "$@"; then pass "$name"; else fail "$name" "$*"; fi
}

# wait_for SECONDS COMMAND...: true as soon as the command succeeds.
wait_for() {
    tries=$(($1 * 10))
    shift
    while [ "$tries" -gt 0 ]; do
        "$@" > /dev/null 2>&1 && return 0
        sleep 0.1
        tries=$((tries - 1))
    done
    return 1
}

# control COMMAND: the client's answer. The call gives up after 40 s (a control call itself
# gives up after 30 s), so that a client that does not answer cannot hold the job.
control() {
    if command -v timeout > /dev/null; then
        timeout 40 qnclient -t "$1"
    else
        qnclient -t "$1"
    fi
}

# client_answers: the running client answers a control command. Control mode ends with 0
# only then; without a client (or before its control channel is up) it prints its connect
# error, so its output alone says nothing.
client_answers() { control VERSION > /dev/null 2>&1; }

# lines_of FILE: how many lines FILE has, 0 when there is none.
lines_of() { if [ -f "$1" ]; then wc -l < "$1"; else echo 0; fi; }

# The fake server in the background; its port once it listens. Arguments: its devices.
start_server() {
    fakeserver --tcp-port 0 "$@" > /tmp/server.out 2> /tmp/server.err &
    server_pid=$!
    wait_for 10 grep -q '^tcp ' /tmp/server.out || { cat /tmp/server.err; return 1; }
    server_port=$(sed -n 's/^tcp [^ ]* //p' /tmp/server.out)
}

stop_server() {
    kill "$server_pid" 2> /dev/null
    wait "$server_pid" 2> /dev/null
}

# The client with auto-find off, in the background of this shell, logged in to the fake
# server (pings every second so that a server gone is noticed within seconds).
start_client() {
    printf '[Settings]\nManualHubs=127.0.0.1:%s\n[Transport]\nPingInterval=1\nPingTimeout=3\n' \
        "$server_port" > /tmp/client.ini
    qnclient -e -c /tmp/client.ini -l /tmp/client.log > /tmp/client.out 2>&1 &
    client_pid=$!
}

# listed_free TEXT: LIST shows the device, and not in use.
listed_free() { control LIST | grep -F "$1" | grep -vq "In-use"; }

# The usbfs view of the device with these ids: "<sysfs name> <device node>".
usb_device() { qn-usbfs find "$1" "$2" 10; }

show_log() { echo "--- client log"; cat /tmp/client.log; echo "--- client output"; cat /tmp/client.out; }

# What each thread of the client is doing: its name, where it waits in the kernel and its
# kernel stack, then the client's log.
show_threads() {
    for task in /proc/"$client_pid"/task/*; do
        echo "--- thread $(basename "$task") $(cat "$task/comm" 2> /dev/null) waits in $(cat "$task/wchan" 2> /dev/null)"
        cat "$task/stack" 2> /dev/null
    done
    show_log
}

# stop_client NAME: EXIT, then the client must be gone within 20 s; a client that stays
# fails NAME with what its threads are doing, and is killed so that the job goes on.
stop_client() {
    answer=$(control EXIT 2>&1)
    status=$?
    if wait_for 20 sh -c "! kill -0 $client_pid"; then
        wait "$client_pid"
        return
    fi
    fail "$1" "the client did not end after EXIT (answer '$answer', status $status)"
    echo "--- the client still answers VERSION with '$(control VERSION 2>&1)'"
    ls -l /proc/"$client_pid"/fd
    show_threads
    kill -9 "$client_pid"
    wait "$client_pid"
}

# source_sink_gadget NAME VID PID PATTERN [ISOC_INTERVAL]: the kernel's own SourceSink
# function, made through configfs as the gadget NAME with these ids and bound to the dummy
# controller; PATTERN is its data pattern (0 zeros, 1 a count of each packet's bytes modulo
# 63, 2 none and data sunk unchecked), ISOC_INTERVAL its isochronous bInterval (the
# function's own default, 4, when not given). Sets $gadget to the gadget's directory.
source_sink_gadget() {
    modprobe libcomposite
    modprobe usb_f_ss_lb
    grep -q " /sys/kernel/config " /proc/mounts || mount -t configfs none /sys/kernel/config
    gadget=/sys/kernel/config/usb_gadget/$1
    mkdir "$gadget"
    echo "$2" > "$gadget/idVendor"
    echo "$3" > "$gadget/idProduct"
    mkdir "$gadget/configs/c.1" "$gadget/functions/SourceSink.0"
    echo "$4" > "$gadget/functions/SourceSink.0/pattern"
    [ -z "$5" ] || echo "$5" > "$gadget/functions/SourceSink.0/isoc_interval"
    ln -s "$gadget/functions/SourceSink.0" "$gadget/configs/c.1/"
    ls /sys/class/udc > "$gadget/UDC"
}
