#pragma once
// Look-ups in the descriptors that a usbfs device node reads back: the device descriptor,
// then each configuration descriptor followed by its interfaces and endpoints.

#include <cstdint>
#include <optional>
#include <vector>

namespace usbfs {

// The packet size (the low 11 bits of wMaxPacketSize) of the first endpoint with this
// address inside an interface with this number; none when there is no such endpoint.
std::optional<unsigned> endpointPacketSize(const std::vector<std::uint8_t>& descriptors, unsigned interface,
                                           std::uint8_t endpoint);

}  // namespace usbfs
