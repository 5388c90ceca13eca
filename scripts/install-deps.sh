#!/usr/bin/env bash
# Installs every Debian package that building, testing, cross-building for arm64
# and the virtual-machine tests need. Run as root; safe to run again.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps.sh must run as root (it calls apt-get)" >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive

# Libraries the client links, for the build machine and for the arm64 target.
libs="libwxgtk3.2-dev libmbedtls-dev libtinyxml2-dev liblz4-dev libenet-dev"

native="build-essential cmake pkg-config ninja-build file
        $libs
        libgtest-dev libgmock-dev googletest libbenchmark-dev
        clang libclang-rt-14-dev
        openssl util-linux iproute2 procps psmisc"

cross="g++-aarch64-linux-gnu gcc-aarch64-linux-gnu qemu-user-static"

vm="qemu-system-arm cpio e2fsprogs linux-source-6.1 linux-kbuild-6.1"

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    dpkg --add-architecture arm64
fi

apt-get update -q

arm64_libs=""
for p in $libs libgtest-dev libgmock-dev libbenchmark-dev; do arm64_libs="$arm64_libs $p:arm64"; done

# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $native $cross $vm $arm64_libs

# The headers matching the kernel the virtual machine boots share their "common" part
# with the build machine; resolve the ABI number from the arm64 kernel meta package.
abi=$(apt-cache depends linux-image-arm64:arm64 2>/dev/null \
      | sed -n 's/.*Depends: linux-image-\(6\.1\.0-[0-9]*\)-arm64.*/\1/p' | head -n 1)
if [ -n "$abi" ]; then
    apt-get install -y -q --no-install-recommends "linux-headers-$abi-common"
fi
