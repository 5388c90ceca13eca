/*
 * Claims a USB interface through usbfs ioctls on the device node's descriptor. The constructor
 * first asks usbfs to disconnect any kernel driver from the interface, then claims it, throwing
 * std::system_error from errno when either step fails. The destructor releases the claim.
 */
#include "usbfs/ClaimedInterface.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace usbfs {

namespace {

[[noreturn]] void throwErrno(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

void detachKernelDriver(int fd, unsigned interface)
{
    usbdevfs_ioctl command{};
    command.ifno = static_cast<int>(interface);
    command.ioctl_code = USBDEVFS_DISCONNECT;
    command.data = nullptr;
    // ENODATA: no driver was bound.
    if (::ioctl(fd, USBDEVFS_IOCTL, &command) < 0 && errno != ENODATA)
        throwErrno("detach the kernel driver from interface " + std::to_string(interface));
}

}  // namespace

ClaimedInterface::ClaimedInterface(const DeviceNode& node, unsigned interface) : node_(node), interface_(interface)
{
    // The detach comes first because usbfs will not claim an interface that a kernel driver holds.
    detachKernelDriver(node_.fd(), interface_);
    if (::ioctl(node_.fd(), USBDEVFS_CLAIMINTERFACE, &interface_) < 0)
        throwErrno("claim interface " + std::to_string(interface_));
}

// The result of the release is ignored, since a destructor has no way to report it.
ClaimedInterface::~ClaimedInterface()
{
    ::ioctl(node_.fd(), USBDEVFS_RELEASEINTERFACE, &interface_);
}

}  // namespace usbfs
