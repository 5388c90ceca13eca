#pragma once
// The pieces of USB that both ends of the simulated cable speak of: setup packets, the
// standard requests and descriptor types, and endpoints as the gadget enabled them.
//
// The simulated host keeps these types and their byte layouts apart from the client's own
// (qngadget/TransferMessages.h, qngadget/DescriptorWalk.h) on purpose: it stands for the
// kernel's USB host, and the tests measure the client against it.

#include <array>
#include <cstdint>

namespace usbsim {

// bmRequestType: direction, type and recipient bits.
inline constexpr std::uint8_t kDeviceToHost = 0x80;
inline constexpr std::uint8_t kRecipientMask = 0x1f;
inline constexpr std::uint8_t kRecipientDevice = 0x00;
inline constexpr std::uint8_t kRecipientInterface = 0x01;
inline constexpr std::uint8_t kRecipientEndpoint = 0x02;
inline constexpr std::uint8_t kTypeMask = 0x60;
inline constexpr std::uint8_t kTypeStandard = 0x00;

// Standard requests.
inline constexpr std::uint8_t kGetStatus = 0;
inline constexpr std::uint8_t kClearFeature = 1;
inline constexpr std::uint8_t kSetFeature = 3;
inline constexpr std::uint8_t kSetAddress = 5;
inline constexpr std::uint8_t kGetDescriptor = 6;
inline constexpr std::uint8_t kSetConfiguration = 9;
inline constexpr std::uint8_t kSetInterface = 11;

// Feature selectors.
inline constexpr std::uint16_t kEndpointHalt = 0;
inline constexpr std::uint16_t kDeviceRemoteWakeup = 1;

// Descriptor types.
inline constexpr std::uint8_t kDeviceDescriptor = 1;
inline constexpr std::uint8_t kConfigurationDescriptor = 2;
inline constexpr std::uint8_t kStringDescriptor = 3;
inline constexpr std::uint8_t kInterfaceDescriptor = 4;
inline constexpr std::uint8_t kEndpointDescriptor = 5;
inline constexpr std::uint8_t kBosDescriptor = 15;

inline constexpr std::uint8_t kEndpointIn = 0x80;

// bmAttributes & 3 of an endpoint descriptor.
enum class TransferType : std::uint8_t { control = 0, isochronous = 1, bulk = 2, interrupt = 3 };

struct SetupPacket {
    std::uint8_t requestType = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0;

    bool deviceToHost() const { return (requestType & kDeviceToHost) != 0; }
    std::uint8_t recipient() const { return requestType & kRecipientMask; }
    bool standard() const { return (requestType & kTypeMask) == kTypeStandard; }

    // The eight bytes on the wire, little-endian, as a control event carries them.
    std::array<std::uint8_t, 8> bytes() const
    {
        return {requestType,
                request,
                static_cast<std::uint8_t>(value),
                static_cast<std::uint8_t>(value >> 8),
                static_cast<std::uint8_t>(index),
                static_cast<std::uint8_t>(index >> 8),
                static_cast<std::uint8_t>(length),
                static_cast<std::uint8_t>(length >> 8)};
    }

    static SetupPacket fromBytes(const std::uint8_t (&bytes)[8])
    {
        return {bytes[0], bytes[1], static_cast<std::uint16_t>(bytes[2] | bytes[3] << 8),
                static_cast<std::uint16_t>(bytes[4] | bytes[5] << 8),
                static_cast<std::uint16_t>(bytes[6] | bytes[7] << 8)};
    }

    bool operator==(const SetupPacket&) const = default;
};

// A data endpoint that the gadget has enabled.
struct EndpointInfo {
    std::uint8_t address = 0;
    TransferType type = TransferType::bulk;
    std::uint16_t maxPacketSize = 0; // the low 11 bits of wMaxPacketSize
    std::uint32_t handle = 0;
    bool halted = false;

    bool operator==(const EndpointInfo&) const = default;
};

} // namespace usbsim
