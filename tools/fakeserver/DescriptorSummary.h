#pragma once

#include <cstdint>
#include <span>

namespace fakeserver {

// What a device-state message tells about a device's descriptors.
struct DescriptorSummary {
    std::uint8_t numConfigurations = 0;
    std::uint8_t numInterfacesInFirstConfiguration = 0;
    std::uint8_t firstInterfaceClass = 0;
    std::uint8_t firstInterfaceSubClass = 0;
    std::uint8_t firstInterfaceProtocol = 0;
};

// Reads the summary from a device descriptor followed by configuration descriptor sets. The
// first interface is the first interface descriptor after the first configuration descriptor.
// A field whose descriptor is missing or too short stays 0; the walk stops at a descriptor that
// does not fit.
DescriptorSummary summarizeDescriptors(std::span<const std::uint8_t> descriptors);

}  // namespace fakeserver
