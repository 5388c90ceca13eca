/*
 * Reads the standard descriptors of a block that comes from outside, never stepping past its
 * bounds. Every search runs walk over a byte range, hopping from one descriptor to the next by its
 * bLength, with a visitor that decides whether to go on. findConfiguration gives the offset,
 * bLength and clamped end between which primaryInterfaces, findInterface and interfaceEndpoints
 * then walk, starting just past the configuration or interface descriptor. A field is read only
 * after readable has shown that the descriptor reaches its type's size and ends inside the range.
 */
#include "qngadget/DescriptorWalk.h"

#include <algorithm>
#include <span>

#include "net/WireFields.h"

namespace usbdesc {

namespace {

constexpr std::uint8_t kTypeConfiguration = 2;
constexpr std::uint8_t kTypeInterface = 4;
constexpr std::uint8_t kTypeEndpoint = 5;
// The least bLength of each type before the fields at the offsets below may be read.
constexpr std::size_t kConfigurationSize = 9;
constexpr std::size_t kInterfaceSize = 9;
constexpr std::size_t kEndpointSize = 7;

// Fields of the standard descriptors, from each descriptor's start.
constexpr std::size_t kLengthOffset = 0;
constexpr std::size_t kTypeOffset = 1;
constexpr std::size_t kTotalLengthOffset = 2;        // configuration: wTotalLength
constexpr std::size_t kNumInterfacesOffset = 4;      // configuration: bNumInterfaces
constexpr std::size_t kConfigurationValueOffset = 5; // configuration: bConfigurationValue
constexpr std::size_t kMaxPowerOffset = 8;           // configuration: bMaxPower
constexpr std::size_t kInterfaceNumberOffset = 2;    // interface: bInterfaceNumber
constexpr std::size_t kAlternateSettingOffset = 3;   // interface: bAlternateSetting
constexpr std::size_t kNumEndpointsOffset = 4;       // interface: bNumEndpoints
constexpr std::size_t kMaxPacketSizeHighOffset = 5;  // endpoint: the high byte of wMaxPacketSize

WireReader bytesOf(const DescriptorBlock& block)
{
    return WireReader(block.data, block.size);
}

// The descriptor at `offset` when its two header bytes lie inside [offset, end) and its
// bLength is not 0.
struct Header {
    std::uint8_t length;
    std::uint8_t type;
};

// A zero bLength ends the walk, since adding it to the offset would visit the same descriptor
// forever; with end 9, a header at offset 8 gives 10 > 9 and none.
std::optional<Header> headerAt(const DescriptorBlock& block, std::size_t offset, std::size_t end)
{
    const WireReader bytes = bytesOf(block);
    if (offset + 2 > end || bytes.u8(offset + kLengthOffset) == 0)
        return std::nullopt;
    return Header{bytes.u8(offset + kLengthOffset), bytes.u8(offset + kTypeOffset)};
}

// A descriptor of a type can be read when it is at least that type's size and lies inside
// the limit.
bool readable(const Header& header, std::size_t offset, std::size_t minimum, std::size_t end)
{
    // A descriptor that fails this is stepped over, not an error: an interface with bLength 9 at
    // offset 30 of a configuration ending at 38 gives 39 > 38, and the walk moves on to 39, where
    // no header fits.
    return header.length >= minimum && offset + header.length <= end;
}

Configuration configurationAt(const DescriptorBlock& block, std::size_t offset)
{
    // Called only after readable has checked the nine bytes at offset against the block.
    const WireReader d = bytesOf(block).sub(offset, kConfigurationSize);
    Configuration configuration;
    configuration.offset = offset;
    configuration.bLength = d.u8(kLengthOffset);
    // wTotalLength counts from the configuration's own start and is clamped to the block, so later
    // walks stay inside the data: offset 18 with wTotalLength 100 in a 64-byte block gives end 64.
    configuration.end = std::min(block.size, offset + d.u16le(kTotalLengthOffset));
    configuration.bNumInterfaces = d.u8(kNumInterfacesOffset);
    configuration.bConfigurationValue = d.u8(kConfigurationValueOffset);
    configuration.bMaxPower = d.u8(kMaxPowerOffset);
    return configuration;
}

Interface interfaceAt(const DescriptorBlock& block, std::size_t offset)
{
    const WireReader d = bytesOf(block).sub(offset, kInterfaceSize);
    return {offset, d.u8(kInterfaceNumberOffset), d.u8(kAlternateSettingOffset), d.u8(kNumEndpointsOffset)};
}

Endpoint endpointAt(const DescriptorBlock& block, std::size_t offset)
{
    Endpoint endpoint;
    const std::span<const std::uint8_t> available =
        bytesOf(block).sub(offset, kRawEndpointDescriptorSize).rest(0);
    // The array starts zeroed, so any of its bytes that available does not cover stays 0.
    std::copy(available.begin(), available.end(), endpoint.descriptor);
    // Bits 11 and 12 of wMaxPacketSize count extra transactions per microframe and are dropped: a
    // high byte of 0x14 becomes 0x04, so 0x1400 reads as 1024.
    endpoint.descriptor[kMaxPacketSizeHighOffset] &= 0x07; // wMaxPacketSize: the packet size only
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
        // headerAt has ruled out bLength 0, so each step moves forward, and the loop ends once a
        // header no longer fits before end.
        offset += header->length;
    }
}

} // namespace

std::optional<Configuration> findConfiguration(const DescriptorBlock& block, std::uint8_t value)
{
    std::optional<Configuration> found;
    walk(block, 0, block.size, [&](std::size_t offset, const Header& header) {
        // Descriptors of every type are visited, so the search gives up by offset rather than by
        // count, even in a larger block.
        if (offset > kConfigurationSearchLimit)
            return false;
        if (header.type == kTypeConfiguration && readable(header, offset, kConfigurationSize, block.size) &&
            bytesOf(block).u8(offset + kConfigurationValueOffset) == value) {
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
             // Checked before each descriptor, so bNumInterfaces 0 yields nothing, and with 2 the
             // walk stops at the first descriptor after the second alternate-0 interface;
             // alternate settings above 0 in between are skipped.
             if (interfaces.size() >= configuration.bNumInterfaces)
                 return false;
             if (header.type == kTypeInterface && readable(header, offset, kInterfaceSize, configuration.end) &&
                 bytesOf(block).u8(offset + kAlternateSettingOffset) == 0)
                 interfaces.push_back(interfaceAt(block, offset));
             return true;
         });
    return interfaces;
}

std::optional<Interface> findInterface(const DescriptorBlock& block, const Configuration& configuration,
                                       std::uint8_t number, std::uint8_t alternate)
{
    // No room after the configuration descriptor, as with bLength 9 and wTotalLength 9, or no
    // interfaces declared, leaves nothing to search.
    if (configuration.bLength >= configuration.end - configuration.offset || configuration.bNumInterfaces == 0)
        return std::nullopt;
    std::optional<Interface> found;
    walk(block, configuration.offset + configuration.bLength, configuration.end,
         [&](std::size_t offset, const Header& header) {
             if (header.type == kTypeInterface && readable(header, offset, kInterfaceSize, configuration.end) &&
                 bytesOf(block).u8(offset + kInterfaceNumberOffset) == number &&
                 bytesOf(block).u8(offset + kAlternateSettingOffset) == alternate) {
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
    // Interface keeps no bLength, so it is read again from the block to start just past the
    // interface descriptor.
    walk(block, interface.offset + bytesOf(block).u8(interface.offset + kLengthOffset), configuration.end,
         [&](std::size_t offset, const Header& header) {
             // The next interface's descriptors begin; its endpoints are not this one's.
             if (header.type == kTypeInterface || header.type == kTypeConfiguration)
                 return false;
             if (header.type == kTypeEndpoint && readable(header, offset, kEndpointSize, configuration.end))
                 endpoints.push_back(endpointAt(block, offset));
             // Other descriptor types, such as class-specific ones, are stepped over; the walk
             // ends as soon as bNumEndpoints of them have been gathered.
             return endpoints.size() < interface.bNumEndpoints;
         });
    return endpoints;
}

} // namespace usbdesc
