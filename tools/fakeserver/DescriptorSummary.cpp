/*
 * Walks a buffer of back-to-back descriptors, stepping by each descriptor's own length byte, and
 * copies into a summary the few header fields that a device-state message reports.
 */
#include "fakeserver/DescriptorSummary.h"

namespace fakeserver {

namespace {

constexpr std::uint8_t kDeviceDescriptor = 1;
constexpr std::uint8_t kConfigurationDescriptor = 2;
constexpr std::uint8_t kInterfaceDescriptor = 4;

}  // namespace

DescriptorSummary summarizeDescriptors(std::span<const std::uint8_t> descriptors)
{
    DescriptorSummary summary;
    bool seenConfiguration = false;
    bool seenInterface = false;
    std::size_t offset = 0;
    // A length and a type need two bytes. A length below 2 would never move the offset forward, so
    // the walk stops there, as it does on a descriptor that runs past the end of the buffer.
    while (offset + 2 <= descriptors.size()) {
        const std::size_t length = descriptors[offset];
        if (length < 2 || offset + length > descriptors.size())
            break;
        const auto descriptor = descriptors.subspan(offset, length);
        const std::uint8_t type = descriptor[1];
        if (type == kDeviceDescriptor && length >= 18) {
            summary.numConfigurations = descriptor[17];
        } else if (type == kConfigurationDescriptor && !seenConfiguration && length >= 5) {
            summary.numInterfacesInFirstConfiguration = descriptor[4];
            seenConfiguration = true;
        } else if (type == kInterfaceDescriptor && seenConfiguration && !seenInterface && length >= 8) {
            summary.firstInterfaceClass = descriptor[5];
            summary.firstInterfaceSubClass = descriptor[6];
            summary.firstInterfaceProtocol = descriptor[7];
            seenInterface = true;
        }
        offset += length;
    }
    return summary;
}

}  // namespace fakeserver
