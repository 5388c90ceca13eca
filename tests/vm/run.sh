#!/usr/bin/env bash
# Boots the arm64 build of the client in a virtual machine with Debian's arm64 kernel, its
# dummy_hcd device controller and USB host, and a Raw Gadget module built for it, and runs a
# job there:
#   run.sh BUILD_DIR [tests|iso|bench|demo]
# tests (the default) fails when any test inside fails; iso runs only its isochronous streams
# (tests/vm/guest/isostream.sh) and fails the same way; bench prints the throughput figures;
# demo shows the client using a device of the fake server and the kernel enumerating it.
# The machine has one virtual CPU, or QN_VM_SMP of them.
# BUILD_DIR is an arm64 build of the project (cmake/aarch64-linux-gnu.cmake). Needs the
# packages of scripts/install-deps.sh and the Debian archive.
set -euo pipefail

build=$(cd "$1" && pwd)
job=${2:-tests}
here=$(cd "$(dirname "$0")" && pwd)
work=$build/vm
mkdir -p "$work"

bash "$here/kernel.sh" "$work"
bash "$here/initramfs.sh" "$work" "$build" "$job"

release=$(cat "$work/release")
console=$work/console-$job.log
# Software emulation: a boot takes seconds, the jobs a few minutes at most.
timeout 900 qemu-system-aarch64 -M virt -cpu cortex-a57 -smp "${QN_VM_SMP:-1}" -m 512 -nographic -no-reboot -nic none \
    -kernel "$work/root/boot/vmlinuz-$release" -initrd "$work/initrd.gz" \
    -append "console=ttyAMA0 quiet panic=-1" < /dev/null | tee "$console"

if ! grep -q '^VM-END' "$console"; then
    echo "run.sh: the virtual machine ended without finishing its job (see $console)" >&2
    exit 1
fi
if { [ "$job" = tests ] || [ "$job" = iso ]; } && { grep -q '^VMTEST FAIL' "$console" || ! grep -q '^VM-END status=0' "$console"; }; then
    echo "run.sh: tests failed in the virtual machine:" >&2
    grep '^VMTEST FAIL' "$console" >&2 || true
    exit 1
fi
