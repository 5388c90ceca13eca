#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace usbfs {

// The time a single transfer may take before it counts as failed.
inline constexpr std::chrono::milliseconds kTransferTimeout{5000};

// An endpoint address the way the command line takes it, such as 0x81.
std::string endpointName(std::uint8_t endpoint);

// An open usbfs device node such as /dev/bus/usb/001/002. Failures throw std::system_error
// carrying the errno value.
class DeviceNode {
public:
    explicit DeviceNode(const std::string& path);
    DeviceNode(const DeviceNode&) = delete;
    DeviceNode& operator=(const DeviceNode&) = delete;
    ~DeviceNode();

    int fd() const { return fd_; }
    // The device descriptor followed by every configuration descriptor with what belongs to it.
    std::vector<std::uint8_t> descriptors() const;
    // One synchronous bulk or interrupt transfer of up to `length` bytes; the bytes moved.
    std::size_t transfer(std::uint8_t endpoint, std::uint8_t* data, std::size_t length) const;

private:
    std::string path_;
    int fd_;
};

}  // namespace usbfs
