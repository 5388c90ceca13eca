#pragma once
// The USB devices the kernel has enumerated, as sysfs lists them: one directory per device
// (and per interface and root hub) under /sys/bus/usb/devices.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace usbfs {

inline const std::filesystem::path kSysfsUsbDevices = "/sys/bus/usb/devices";

struct UsbDeviceLocation {
    std::string sysfsName;  // such as 1-1
    std::string nodePath;   // such as /dev/bus/usb/001/002
};

// The first device by name in `devices` with these ids, looking up to `wait` for one to
// appear; none when there is none by then. A missing directory holds no devices.
std::optional<UsbDeviceLocation> waitForDevice(const std::filesystem::path& devices, std::uint16_t vendor,
                                               std::uint16_t product, std::chrono::seconds wait);

// Whether the entry `name` in `devices` is gone, waiting up to `wait` for it to go.
bool waitUntilGone(const std::filesystem::path& devices, const std::string& name, std::chrono::seconds wait);

}  // namespace usbfs
