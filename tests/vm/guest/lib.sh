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

control() { qnclient -t "$1"; }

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
