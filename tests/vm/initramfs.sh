#!/usr/bin/env bash
# Assembles the virtual machine's initial RAM disk.
#   initramfs.sh WORK_DIR BUILD_DIR JOB
# WORK_DIR is what kernel.sh left; BUILD_DIR an arm64 build of the project (qnclient,
# tools/fakeserver, tools/usbfs/qn-usbfs, tools/baregadget/qn-baregadget); JOB the guest
# script that init runs (tests, iso, bench or demo). Writes WORK_DIR/initrd.gz.
set -euo pipefail

work=$1
build=$2
job=$3
here=$(cd "$(dirname "$0")" && pwd)
release=$(cat "$work/release")
modules=$work/root/lib/modules/$release/kernel
triplet=aarch64-linux-gnu
readelf=aarch64-linux-gnu-readelf

image=$work/initramfs
rm -rf "$image"
mkdir -p "$image"/{bin,proc,sys,dev,tmp,run,var,etc,root,vm,usr/bin} "$image/lib/modules/$release"
ln -s ../run "$image/var/run"
cp "$work/root/bin/busybox" "$image/bin/busybox"

# The USB host and device stacks, the Raw Gadget module where the client's set-up looks for
# it, the kernel's own gadget functions for the comparison benchmark, and what a USB stick
# needs: usb-storage, the SCSI disk, ext2 (which ext4 serves) and loop devices to look into
# the server's image.
for module in drivers/usb/common/usb-common.ko drivers/usb/core/usbcore.ko \
              drivers/usb/gadget/udc/udc-core.ko drivers/usb/gadget/udc/dummy_hcd.ko \
              fs/configfs/configfs.ko drivers/usb/gadget/libcomposite.ko \
              drivers/usb/gadget/function/usb_f_ss_lb.ko drivers/usb/gadget/function/usb_f_mass_storage.ko \
              drivers/scsi/scsi_common.ko drivers/scsi/scsi_mod.ko drivers/scsi/sd_mod.ko \
              drivers/usb/storage/usb-storage.ko block/t10-pi.ko lib/crc64.ko lib/crc64-rocksoft.ko \
              lib/crc-t10dif.ko crypto/crct10dif_common.ko crypto/crct10dif_generic.ko \
              lib/crc16.ko crypto/crc32c_generic.ko fs/mbcache.ko fs/jbd2/jbd2.ko fs/ext4/ext4.ko \
              drivers/block/loop.ko; do
    if [ -f "$modules/$module" ]; then
        mkdir -p "$image/lib/modules/$release/kernel/$(dirname "$module")"
        cp "$modules/$module" "$image/lib/modules/$release/kernel/$module"
    fi
done
legacy=$image/lib/modules/$release/kernel/drivers/usb/gadget/legacy
mkdir -p "$legacy"
cp "$work/raw_gadget.ko" "$legacy/raw_gadget.ko"
# kernel.sh's dummy_hcd, which carries isochronous transfers, in place of Debian's.
cp "$work/dummy_hcd.ko" "$image/lib/modules/$release/kernel/drivers/usb/gadget/udc/dummy_hcd.ko"

# The kernel's USB test driver and its user program, for the kernel's own test suite.
misc=$image/lib/modules/$release/kernel/drivers/usb/misc
mkdir -p "$misc"
cp "$modules/drivers/usb/misc/usbtest.ko" "$misc/usbtest.ko"
cp "$work/testusb" "$image/usr/bin/testusb"

# A program and, transitively, the shared libraries it needs, from this machine's multiarch
# libraries of the target.
copied=" "
copy_library() {
    local name=$1 path
    case $copied in *" $name "*) return ;; esac
    copied="$copied$name "
    for dir in "/lib/$triplet" "/usr/lib/$triplet"; do
        if [ -e "$dir/$name" ]; then path=$dir/$name; break; fi
    done
    if [ -z "${path:-}" ]; then
        echo "initramfs.sh: library $name not found for $triplet" >&2
        exit 1
    fi
    mkdir -p "$image/lib/$triplet"
    cp -L "$path" "$image/lib/$triplet/$name"
    copy_needed "$path"
}
copy_needed() {
    local needed
    for needed in $("$readelf" -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        copy_library "$needed"
    done
}
# Stripped: the machine's memory holds the whole disk.
copy_program() {
    aarch64-linux-gnu-strip -o "$image/usr/bin/$(basename "$1")" "$1"
    copy_needed "$1"
}
copy_program "$build/qnclient"
copy_program "$build/tools/fakeserver"
copy_program "$build/tools/usbfs/qn-usbfs"
copy_program "$build/tools/baregadget/qn-baregadget"
interpreter=$("$readelf" -l "$build/qnclient" | sed -n 's/.*interpreter: \(.*\)\]/\1/p')
mkdir -p "$image/$(dirname "$interpreter")"
cp -L "/lib/$triplet/$(basename "$interpreter")" "$image/$interpreter"

# The fake server's disk: an ext2 file system holding a file of known content, and a file for
# the guest to write onto it.
stick=$work/stick
rm -rf "$stick"
mkdir -p "$stick/files"
head -c 262144 /dev/urandom > "$stick/files/known.bin"
head -c 262144 /dev/urandom > "$image/vm/written.bin"
(cd "$stick/files" && sha256sum known.bin) > "$image/vm/known.sha256"
/usr/sbin/mkfs.ext2 -q -F -L stick -d "$stick/files" "$image/vm/disk.img" 8M

echo "root:x:0:0:root:/root:/bin/sh" > "$image/etc/passwd"
echo "root:x:0:" > "$image/etc/group"
cp "$here"/guest/*.sh "$image/vm/"
cp "$here/guest/init" "$image/init"
echo "$job" > "$image/vm/job"
chmod +x "$image/init"
(cd "$image" && find . | cpio -o -H newc --quiet | gzip -1 > "$work/initrd.gz")
