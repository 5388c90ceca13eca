#pragma once
// What the bare gadget presents, from memory: a high-speed vendor-specific device with one
// interface, whose alternate setting 0 has no endpoints and whose setting 1 has one
// isochronous IN and one isochronous OUT endpoint of one full packet per interval, the shape
// of the fake server's source/sink device's isochronous setting.

#include <cstdint>
#include <vector>

#include "qngadget/RawGadgetIo.h"

namespace baregadget {

inline constexpr std::uint16_t kVendor = 0x1d6b;
inline constexpr std::uint16_t kProduct = 0x0110;
inline constexpr std::uint8_t kConfigurationValue = 1;
inline constexpr std::uint8_t kStreamingAlternate = 1;
inline constexpr std::uint8_t kIsoInEndpoint = 0x83;
inline constexpr std::uint8_t kIsoOutEndpoint = 0x04;
// One transaction of 1024 bytes a microframe, no additional ones.
inline constexpr std::uint16_t kIsoPacketSize = 1024;
// The power the configuration asks for, in mA.
inline constexpr std::uint32_t kMaxPowerMilliamps = 100;

using Bytes = std::vector<std::uint8_t>;
using EndpointDescriptor = std::uint8_t[kRawEndpointDescriptorSize];

Bytes deviceDescriptor();
// The configuration descriptor with its interface and endpoint descriptors; the endpoints
// serve every 2^(interval-1) microframes.
Bytes configurationDescriptors(std::uint8_t interval);
// The descriptor that Raw Gadget enables an endpoint of setting 1 with.
void endpointDescriptor(std::uint8_t address, std::uint8_t interval, EndpointDescriptor& descriptor);

} // namespace baregadget
