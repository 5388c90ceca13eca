#pragma once
// Look-ups in the descriptor block of a bound device: its USB standard descriptors one
// after another, as the server sent them. The block comes from outside, so every walk is
// bounded by the block and by each descriptor's minimum length, and a descriptor whose
// bLength is 0 ends it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "qngadget/RawGadgetIo.h"

namespace usbdesc {

struct DescriptorBlock {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

// A configuration descriptor found in the block.
struct Configuration {
    std::size_t offset = 0;      // of the configuration descriptor in the block
    std::size_t end = 0;         // offset + wTotalLength, no further than the block's end
    std::uint8_t bLength = 0;
    std::uint8_t bNumInterfaces = 0;
    std::uint8_t bConfigurationValue = 0;
    std::uint8_t bMaxPower = 0;
};

// An interface descriptor inside a configuration.
struct Interface {
    std::size_t offset = 0;
    std::uint8_t bInterfaceNumber = 0;
    std::uint8_t bAlternateSetting = 0;
    std::uint8_t bNumEndpoints = 0;
};

// An endpoint descriptor as the enable request takes it: 9 bytes from its start (a 7-byte
// descriptor takes the two bytes that follow it, zeros beyond the block), wMaxPacketSize
// cut to its low 11 bits.
struct Endpoint {
    std::uint8_t descriptor[kRawEndpointDescriptorSize] = {};
    std::uint8_t address() const { return descriptor[2]; }
    std::uint8_t attributes() const { return descriptor[3]; }
    std::uint16_t maxPacketSize() const { return static_cast<std::uint16_t>(descriptor[4] | descriptor[5] << 8); }
    std::uint8_t bInterval() const { return descriptor[6]; }
    bool in() const { return (descriptor[2] & 0x80) != 0; }
    // Bulk (2) and interrupt (3); everything else is handled as isochronous.
    bool bulkOrInterrupt() const { return (descriptor[3] & 3) >= 2; }
    bool interrupt() const { return (descriptor[3] & 3) == 3; }
};

// The walk gives up on a configuration beyond this many bytes into the block.
inline constexpr std::size_t kConfigurationSearchLimit = 65552;

// The configuration with this bConfigurationValue; none when not found.
std::optional<Configuration> findConfiguration(const DescriptorBlock& block, std::uint8_t value);

// The interface descriptors of alternate setting 0 inside a configuration, in order, no
// more than bNumInterfaces of them.
std::vector<Interface> primaryInterfaces(const DescriptorBlock& block, const Configuration& configuration);

// The first interface descriptor with this number and alternate setting inside a
// configuration; none when the configuration holds no interfaces or not that one.
std::optional<Interface> findInterface(const DescriptorBlock& block, const Configuration& configuration,
                                       std::uint8_t number, std::uint8_t alternate);

// The endpoint descriptors that follow an interface descriptor, up to its bNumEndpoints and
// no further than the next interface or the configuration's end. Fewer come back when one
// of those comes first.
std::vector<Endpoint> interfaceEndpoints(const DescriptorBlock& block, const Configuration& configuration,
                                         const Interface& interface);

} // namespace usbdesc
