#!/usr/bin/env bash
# Fetches Debian's kernel for the virtual machine and builds the Raw Gadget and dummy_hcd
# modules for it.
#   kernel.sh WORK_DIR
# Leaves in WORK_DIR: root/ (the unpacked kernel image, its modules and headers, and
# busybox), raw_gadget.ko, dummy_hcd.ko (carrying isochronous transfers) and release (the
# kernel release text).
# The Debian archive must be reachable; nothing is installed on this machine.
set -euo pipefail

arch=arm64
work=$1
mkdir -p "$work/debs" "$work/root"

# The ABI number changes with security updates; the headers installed on this machine must
# be the same ABI, since the kernel's headers share their common part with it.
abi=$(apt-cache depends "linux-image-$arch:$arch" 2>/dev/null \
      | sed -n "s/.*Depends: linux-image-\(6\.1\.0-[0-9]*\)-$arch.*/\1/p" | head -n 1)
if [ -z "$abi" ]; then
    echo "kernel.sh: cannot resolve the kernel of linux-image-$arch:$arch" >&2
    exit 1
fi
release=$abi-$arch
common=/usr/src/linux-headers-$abi-common
if [ ! -d "$common" ]; then
    echo "kernel.sh: $common is missing (install linux-headers-$abi-common)" >&2
    exit 1
fi

if [ ! -f "$work/root/boot/vmlinuz-$release" ]; then
    (cd "$work/debs" && apt-get download -q "linux-image-$release:$arch" \
        "linux-headers-$release:$arch" "busybox-static:$arch" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
    for deb in "$work"/debs/*.deb; do dpkg-deb -x "$deb" "$work/root"; done
fi
test -f "$work/root/boot/vmlinuz-$release"
echo "$release" > "$work/release"

# The unpacked headers link to their common part and to kbuild's programs by relative paths
# that only hold in an installed system; the programs must be this machine's own.
headers=$work/root/usr/src/linux-headers-$release
ln -sfn "$common" "$work/root/usr/src/linux-headers-$abi-common"
ln -sfn /usr/lib/linux-kbuild-6.1/scripts "$headers/scripts"
ln -sfn /usr/lib/linux-kbuild-6.1/tools "$headers/tools"

# build_module NAME: builds NAME.ko out of tree from $work/module/NAME.c into $work.
build_module() {
    echo "obj-m := $1.o" > "$work/module/Makefile"
    if ! make -s -C "$headers" M="$work/module" ARCH=arm64 CROSS_COMPILE=aarch64-linux-gnu- modules \
            > "$work/module/build.log" 2>&1; then
        cat "$work/module/build.log" >&2
        exit 1
    fi
    cp "$work/module/$1.ko" "$work/$1.ko"
}

# take_source PATH: a file of the kernel source package, into an empty $work/module.
take_source() {
    rm -rf "$work/module"
    mkdir -p "$work/module"
    tar -xJf /usr/src/linux-source-6.1.tar.xz -C "$work/module" --strip-components=5 "linux-source-6.1/$1"
}

# Debian's kernel has no Raw Gadget; its module is built out of tree from the kernel source
# package, and loads since module signatures are not enforced.
if [ ! -f "$work/raw_gadget.ko" ]; then
    take_source drivers/usb/gadget/legacy/raw_gadget.c
    build_module raw_gadget
fi

# Debian's dummy_hcd fails every isochronous URB; the one loaded in its place carries them,
# built the same way from the kernel's source with the patch beside this script.
patch=$(dirname "$0")/dummy_hcd-iso.patch
if [ ! -f "$work/dummy_hcd.ko" ] || [ "$patch" -nt "$work/dummy_hcd.ko" ]; then
    take_source drivers/usb/gadget/udc/dummy_hcd.c
    patch -s -p1 -d "$work/module" < "$patch"
    build_module dummy_hcd
fi

# The kernel's USB test driver comes with the image (drivers/usb/misc/usbtest.ko); its user
# program is built from the kernel source package, static so that it needs no libraries.
if [ ! -f "$work/testusb" ]; then
    tar -xJOf /usr/src/linux-source-6.1.tar.xz linux-source-6.1/tools/usb/testusb.c |
        aarch64-linux-gnu-gcc -x c -O2 -static -pthread -s -o "$work/testusb.new" -
    mv "$work/testusb.new" "$work/testusb"
fi
