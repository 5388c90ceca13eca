#include "usbfs/Descriptors.h"

namespace usbfs {

namespace {

constexpr std::uint8_t kTypeConfiguration = 2;
constexpr std::uint8_t kTypeInterface = 4;
constexpr std::uint8_t kTypeEndpoint = 5;
constexpr std::size_t kInterfaceSize = 9;
constexpr std::size_t kEndpointSize = 7;

}  // namespace

std::optional<unsigned> endpointPacketSize(const std::vector<std::uint8_t>& descriptors, unsigned interface,
                                           std::uint8_t endpoint)
{
    // The interface that the descriptors being walked belong to; none before the first one
    // of a configuration.
    std::optional<unsigned> current;
    // A descriptor that claims no length or more than is left ends the walk.
    for (std::size_t offset = 0; offset + 2 <= descriptors.size();) {
        const std::uint8_t* d = descriptors.data() + offset;
        const std::size_t length = d[0];
        if (length < 2 || offset + length > descriptors.size())
            break;
        if (d[1] == kTypeConfiguration)
            current.reset();
        else if (d[1] == kTypeInterface && length >= kInterfaceSize)
            current = d[2];
        else if (d[1] == kTypeEndpoint && length >= kEndpointSize && current == interface && d[2] == endpoint)
            return (d[4] | d[5] << 8) & 0x7ff;
        offset += length;
    }
    return std::nullopt;
}

}  // namespace usbfs
