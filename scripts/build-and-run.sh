#!/usr/bin/env bash
# Installs what is needed, builds the client and runs it as root. Arguments are passed to the
# client (for example -l /tmp/qnclient.log).
# On a machine with a USB device controller the client runs here, in the foreground. On one
# without (a build or CI machine), the arm64 client runs in a virtual machine with Debian's
# arm64 kernel and its dummy device controller instead: it uses a device of the fake server
# there, and the kernel's USB host enumerates it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

if [ -n "$(ls -A /sys/class/udc 2> /dev/null)" ]; then
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
    cmake --build build/release -j "$jobs"
    exec build/release/qnclient "$@"
fi

echo "No USB device controller here: showing the client in a virtual machine instead."
cmake -S . -B build/arm64-release -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
      -DCMAKE_BUILD_TYPE=Release -DQN_BUILD_TESTS=OFF
cmake --build build/arm64-release -j "$jobs" --target qnclient fakeserver qn-usbfs
exec bash tests/vm/run.sh build/arm64-release demo
