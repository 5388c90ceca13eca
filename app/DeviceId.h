#pragma once
// A device of a server: the connection that offers it and its address at that server.
// An address is unique within one connection only; two servers may well offer devices at
// the same address, so a device is always named by the pair.

#include <cstddef>
#include <cstdint>
#include <functional>

struct DeviceId {
    std::uint16_t connectionId = 0;
    std::uint32_t address = 0;

    friend bool operator==(const DeviceId&, const DeviceId&) = default;
};

template <>
struct std::hash<DeviceId> {
    std::size_t operator()(const DeviceId& device) const noexcept
    {
        return std::hash<std::uint64_t>{}(std::uint64_t{device.connectionId} << 32 | device.address);
    }
};
