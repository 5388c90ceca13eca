/*
 * Builds the gadget's descriptors from constants. There is a device descriptor, and a
 * configuration descriptor followed by both interface settings and the two endpoint descriptors.
 * The endpoint bytes used in the configuration are also copied into Raw Gadget's endpoint
 * descriptor, so the endpoints that get enabled match what the host was shown.
 */
#include "baregadget/FloorDescriptors.h"

namespace baregadget {

namespace {

constexpr std::uint8_t kDeviceType = 1;
constexpr std::uint8_t kConfigurationType = 2;
constexpr std::uint8_t kInterfaceType = 4;
constexpr std::uint8_t kEndpointType = 5;
constexpr std::uint8_t kVendorSpecific = 0xff;
constexpr std::uint8_t kIsochronous = 1;
constexpr std::uint8_t kEndpoint0PacketSize = 64;
constexpr std::uint8_t kBusPowered = 0x80;

constexpr std::uint8_t low(std::uint16_t value)
{
    return static_cast<std::uint8_t>(value);
}

constexpr std::uint8_t high(std::uint16_t value)
{
    return static_cast<std::uint8_t>(value >> 8);
}

Bytes interfaceDescriptor(std::uint8_t alternate, std::uint8_t endpoints)
{
    // bLength 9, interface 0, the given alternate and endpoint count, vendor-specific class, then
    // zero subclass, protocol and string index.
    return {9, kInterfaceType, 0, alternate, endpoints, kVendorSpecific, 0, 0, 0};
}

Bytes endpointBytes(std::uint8_t address, std::uint8_t interval)
{
    // 7 bytes. The attributes value 1 is isochronous with no sync type. wMaxPacketSize 1024
    // (0x0400) is stored as 00 04.
    return {7, kEndpointType, address, kIsochronous, low(kIsoPacketSize), high(kIsoPacketSize), interval};
}

void append(Bytes& bytes, const Bytes& more)
{
    bytes.insert(bytes.end(), more.begin(), more.end());
}

} // namespace

Bytes deviceDescriptor()
{
    // bcdUSB 2.0 in BCD.
    const std::uint16_t usbVersion = 0x0200;
    const std::uint16_t deviceVersion = 0x0100;
    // No string descriptors (indices 0), so the host asks for none; one configuration.
    return {18,
            kDeviceType,
            low(usbVersion),
            high(usbVersion),
            kVendorSpecific,
            0,
            0,
            kEndpoint0PacketSize,
            low(kVendor),
            high(kVendor),
            low(kProduct),
            high(kProduct),
            low(deviceVersion),
            high(deviceVersion),
            0,
            0,
            0,
            1};
}

Bytes configurationDescriptors(std::uint8_t interval)
{
    Bytes interface = interfaceDescriptor(0, 0);
    append(interface, interfaceDescriptor(kStreamingAlternate, 2));
    append(interface, endpointBytes(kIsoInEndpoint, interval));
    append(interface, endpointBytes(kIsoOutEndpoint, interval));
    // 9 for the configuration descriptor plus 9 + 9 + 7 + 7 for the rest makes 41.
    const auto totalLength = static_cast<std::uint16_t>(9 + interface.size());
    // bMaxPower counts units of 2 mA.
    Bytes bytes{9, kConfigurationType, low(totalLength), high(totalLength), 1, kConfigurationValue, 0, kBusPowered,
                static_cast<std::uint8_t>(kMaxPowerMilliamps / 2)};
    append(bytes, interface);
    return bytes;
}

void endpointDescriptor(std::uint8_t address, std::uint8_t interval, EndpointDescriptor& descriptor)
{
    const Bytes bytes = endpointBytes(address, interval);
    for (std::size_t i = 0; i < kRawEndpointDescriptorSize; ++i)
        descriptor[i] = i < bytes.size() ? bytes[i] : 0;
}

} // namespace baregadget
