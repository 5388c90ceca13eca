#include "qngadget/DescriptorWalk.h"

#include <algorithm>

namespace usbdesc {

namespace {

constexpr std::uint8_t kTypeConfiguration = 2;
constexpr std::uint8_t kTypeInterface = 4;
constexpr std::uint8_t kTypeEndpoint = 5;
constexpr std::size_t kConfigurationSize = 9;
constexpr std::size_t kInterfaceSize = 9;
constexpr std::size_t kEndpointSize = 7;

// The descriptor at `offset` when its two header bytes lie inside [offset, end) and its
// bLength is not 0.
struct Header {
    std::uint8_t length;
    std::uint8_t type;
};

std::optional<Header> headerAt(const DescriptorBlock& block, std::size_t offset, std::size_t end)
{
    if (offset + 2 > end || block.data[offset] == 0)
        return std::nullopt;
    return Header{block.data[offset], block.data[offset + 1]};
}

// A descriptor of a type can be read when it is at least that type's size and lies inside
// the limit.
bool readable(const Header& header, std::size_t offset, std::size_t minimum, std::size_t end)
{
    return header.length >= minimum && offset + header.length <= end;
}

Configuration configurationAt(const DescriptorBlock& block, std::size_t offset)
{
    const std::uint8_t* d = block.data + offset;
    Configuration configuration;
    configuration.offset = offset;
    configuration.bLength = d[0];
    configuration.end = std::min(block.size, offset + static_cast<std::size_t>(d[2] | d[3] << 8));
    configuration.bNumInterfaces = d[4];
    configuration.bConfigurationValue = d[5];
    configuration.bMaxPower = d[8];
    return configuration;
}

Interface interfaceAt(const DescriptorBlock& block, std::size_t offset)
{
    const std::uint8_t* d = block.data + offset;
    return {offset, d[2], d[3], d[4]};
}

Endpoint endpointAt(const DescriptorBlock& block, std::size_t offset)
{
    Endpoint endpoint;
    const std::size_t available = std::min(kRawEndpointDescriptorSize, block.size - offset);
    std::copy_n(block.data + offset, available, endpoint.descriptor);
    endpoint.descriptor[5] &= 0x07; // wMaxPacketSize: the packet size only
    return endpoint;
}

// Calls visit(offset, header) for each descriptor from `start` below `end` until visit
// returns false.
template <typename Visit>
void walk(const DescriptorBlock& block, std::size_t start, std::size_t end, Visit visit)
{
    for (std::size_t offset = start;;) {
        const std::optional<Header> header = headerAt(block, offset, end);
        if (!header || !visit(offset, *header))
            return;
        offset += header->length;
    }
}

} // namespace

std::optional<Configuration> findConfiguration(const DescriptorBlock& block, std::uint8_t value)
{
    std::optional<Configuration> found;
    walk(block, 0, block.size, [&](std::size_t offset, const Header& header) {
        if (offset > kConfigurationSearchLimit)
            return false;
        if (header.type == kTypeConfiguration && readable(header, offset, kConfigurationSize, block.size) &&
            block.data[offset + 5] == value) {
            found = configurationAt(block, offset);
            return false;
        }
        return true;
    });
    return found;
}

std::vector<Interface> primaryInterfaces(const DescriptorBlock& block, const Configuration& configuration)
{
    std::vector<Interface> interfaces;
    walk(block, configuration.offset + configuration.bLength, configuration.end,
         [&](std::size_t offset, const Header& header) {
             if (interfaces.size() >= configuration.bNumInterfaces)
                 return false;
             if (header.type == kTypeInterface && readable(header, offset, kInterfaceSize, configuration.end) &&
                 block.data[offset + 3] == 0)
                 interfaces.push_back(interfaceAt(block, offset));
             return true;
         });
    return interfaces;
}

std::optional<Interface> findInterface(const DescriptorBlock& block, const Configuration& configuration,
                                       std::uint8_t number, std::uint8_t alternate)
{
    if (configuration.bLength >= configuration.end - configuration.offset || configuration.bNumInterfaces == 0)
        return std::nullopt;
    std::optional<Interface> found;
    walk(block, configuration.offset + configuration.bLength, configuration.end,
         [&](std::size_t offset, const Header& header) {
             if (header.type == kTypeInterface && readable(header, offset, kInterfaceSize, configuration.end) &&
                 block.data[offset + 2] == number && block.data[offset + 3] == alternate) {
                 found = interfaceAt(block, offset);
                 return false;
             }
             return true;
         });
    return found;
}

std::vector<Endpoint> interfaceEndpoints(const DescriptorBlock& block, const Configuration& configuration,
                                         const Interface& interface)
{
    std::vector<Endpoint> endpoints;
    if (interface.bNumEndpoints == 0)
        return endpoints;
    walk(block, interface.offset + block.data[interface.offset], configuration.end,
         [&](std::size_t offset, const Header& header) {
             // The next interface's descriptors begin; its endpoints are not this one's.
             if (header.type == kTypeInterface || header.type == kTypeConfiguration)
                 return false;
             if (header.type == kTypeEndpoint && readable(header, offset, kEndpointSize, configuration.end))
                 endpoints.push_back(endpointAt(block, offset));
             return endpoints.size() < interface.bNumEndpoints;
         });
    return endpoints;
}

} // namespace usbdesc
