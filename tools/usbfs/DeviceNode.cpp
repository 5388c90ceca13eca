/*
 * Wraps a usbfs device node's descriptor, which is opened read-write in the constructor and closed
 * in the destructor. It is used to read back descriptors and to make synchronous bulk transfers,
 * and failures throw std::system_error built from errno.
 */
#include "usbfs/DeviceNode.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace usbfs {

namespace {

[[noreturn]] void throwErrno(const std::string& what)
{
    // Must run right after the failing call, before anything else can change errno.
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

std::string endpointName(std::uint8_t endpoint)
{
    char name[8];
    // Two lower-case hex digits after 0x, so 129 gives 0x81.
    std::snprintf(name, sizeof name, "0x%02x", endpoint);
    return name;
}

DeviceNode::DeviceNode(const std::string& path) : path_(path), fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC))
{
    if (fd_ < 0)
        throwErrno("open " + path);
}

DeviceNode::~DeviceNode()
{
    ::close(fd_);
}

std::vector<std::uint8_t> DeviceNode::descriptors() const
{
    std::vector<std::uint8_t> block;
    std::uint8_t chunk[4096];
    for (off_t offset = 0;;) {
        // Reads up to 4096 bytes at a time at an explicit offset until pread returns 0, so a block
        // of any length is collected whole.
        const ssize_t got = ::pread(fd_, chunk, sizeof chunk, offset);
        if (got < 0)
            throwErrno("read descriptors from " + path_);
        if (got == 0)
            return block;
        block.insert(block.end(), chunk, chunk + got);
        offset += got;
    }
}

std::size_t DeviceNode::transfer(std::uint8_t endpoint, std::uint8_t* data, std::size_t length) const
{
    usbdevfs_bulktransfer bulk{};
    bulk.ep = endpoint;
    bulk.len = static_cast<unsigned>(length);
    bulk.timeout = static_cast<unsigned>(kTransferTimeout.count());
    bulk.data = data;
    // The ioctl returns the bytes moved; a timeout after kTransferTimeout fails like any other
    // error and throws.
    const int moved = ::ioctl(fd_, USBDEVFS_BULK, &bulk);
    if (moved < 0)
        throwErrno("transfer of " + std::to_string(length) + " bytes on endpoint " + endpointName(endpoint));
    return static_cast<std::size_t>(moved);
}

}  // namespace usbfs
