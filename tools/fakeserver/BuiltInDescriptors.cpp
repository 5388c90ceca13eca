#include "fakeserver/BuiltInDescriptors.h"

#include <algorithm>
#include <stdexcept>

namespace fakeserver {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kDeviceType = 1;
constexpr std::uint8_t kConfigurationType = 2;
constexpr std::uint8_t kInterfaceType = 4;
constexpr std::uint8_t kEndpointType = 5;
constexpr std::uint8_t kHidType = 0x21;
constexpr std::uint8_t kHidReportType = 0x22;
constexpr std::uint8_t kSuperSpeedCompanionType = 0x30;

constexpr std::uint8_t kIsochronous = 1;
constexpr std::uint8_t kBulk = 2;
constexpr std::uint8_t kInterrupt = 3;
constexpr std::uint8_t kInEndpoint = 0x81;
constexpr std::uint8_t kOutEndpoint = 0x02;
constexpr std::uint8_t kSecondInEndpoint = 0x83;
constexpr std::uint8_t kIsoOutEndpoint = 0x03;
constexpr std::uint8_t kSecondOutEndpoint = 0x04;

constexpr std::uint8_t kVendorSpecific = 0xff;
constexpr std::uint8_t kHubClass = 9;

// Numbers of the string descriptors that name the device.
constexpr std::uint8_t kManufacturerString = 1;
constexpr std::uint8_t kProductString = 2;
constexpr std::uint8_t kSerialString = 3;

// Vendor-defined usage page with one input report of 8 bytes.
constexpr std::uint8_t kHidReport[] = {
    0x06, 0x00, 0xff,  // usage page (vendor defined 0xff00)
    0x09, 0x01,        // usage 1
    0xa1, 0x01,        // collection (application)
    0x15, 0x00,        //   logical minimum 0
    0x26, 0xff, 0x00,  //   logical maximum 255
    0x75, 0x08,        //   report size 8 bits
    0x95, 0x08,        //   report count 8
    0x09, 0x01,        //   usage 1
    0x81, 0x02,        //   input (data, variable, absolute)
    0xc0,              // end collection
};
constexpr std::uint16_t kHidReportSize = 8;

struct InterfaceClass {
    std::uint8_t code;
    std::uint8_t subClass;
    std::uint8_t protocol;
};

constexpr std::uint8_t low(std::uint16_t value)
{
    return static_cast<std::uint8_t>(value);
}

constexpr std::uint8_t high(std::uint16_t value)
{
    return static_cast<std::uint8_t>(value >> 8);
}

// Grown, then copied into: GCC 12 at -O3 takes a range insert that reallocates a short
// vector for a write out of bounds, which it is not.
void append(Bytes& bytes, const Bytes& more)
{
    const std::size_t start = bytes.size();
    bytes.resize(start + more.size());
    std::copy(more.begin(), more.end(), bytes.begin() + static_cast<std::ptrdiff_t>(start));
}

Bytes deviceDescriptor(const Device& device, std::uint8_t deviceClass)
{
    const bool super = device.speed == Speed::Super;
    const std::uint16_t usbVersion = super ? 0x0300 : 0x0200;
    // At super speed the field holds the exponent: 2^9 = 512 bytes.
    const std::uint8_t controlPacketSize = device.speed == Speed::Low ? 8 : super ? 9 : 64;
    const std::uint16_t deviceVersion = 0x0100;
    return {18,
            kDeviceType,
            low(usbVersion),
            high(usbVersion),
            deviceClass,
            0,
            0,
            controlPacketSize,
            low(device.idVendor),
            high(device.idVendor),
            low(device.idProduct),
            high(device.idProduct),
            low(deviceVersion),
            high(deviceVersion),
            kManufacturerString,
            kProductString,
            device.serial.empty() ? std::uint8_t{0} : kSerialString,
            1};
}

// An endpoint descriptor, followed at super speed by its companion (no bursts).
Bytes endpoint(Speed speed, std::uint8_t address, std::uint8_t type, std::uint16_t packetSize, std::uint8_t interval)
{
    Bytes bytes{7, kEndpointType, address, type, low(packetSize), high(packetSize), interval};
    if (speed == Speed::Super) {
        // Periodic endpoints reserve their bandwidth; bulk ones take what is left.
        const std::uint16_t bytesPerInterval = type == kBulk ? 0 : packetSize;
        append(bytes, {6, kSuperSpeedCompanionType, 0, 0, low(bytesPerInterval), high(bytesPerInterval)});
    }
    return bytes;
}

std::uint16_t bulkPacketSize(Speed speed)
{
    switch (speed) {
    case Speed::Low:
        break;
    case Speed::Full:
        return 64;
    case Speed::High:
        return 512;
    case Speed::Super:
        return 1024;
    }
    throw std::invalid_argument("bulk endpoints need full speed or faster");
}

Bytes bulkPair(Speed speed, std::uint8_t in, std::uint8_t out)
{
    const std::uint16_t packetSize = bulkPacketSize(speed);
    Bytes bytes = endpoint(speed, in, kBulk, packetSize, 0);
    append(bytes, endpoint(speed, out, kBulk, packetSize, 0));
    return bytes;
}

// Every kind has the one interface 0; this is one of its alternate settings.
Bytes interfaceDescriptor(std::uint8_t alternate, std::uint8_t endpoints, InterfaceClass interface)
{
    return {9, kInterfaceType, 0, alternate, endpoints, interface.code, interface.subClass, interface.protocol, 0};
}

// The configuration descriptor, then the interface's descriptors (its alternate settings with
// their class descriptors and endpoints), with wTotalLength covering all of them.
Bytes configurationSet(const Bytes& interface)
{
    const auto totalLength = static_cast<std::uint16_t>(9 + interface.size());
    const std::uint8_t busPowered = 0x80;
    const std::uint8_t maxPower = 50;  // in units of 2 mA (8 mA at super speed)
    Bytes bytes{9, kConfigurationType, low(totalLength), high(totalLength), 1, 1, 0, busPowered, maxPower};
    append(bytes, interface);
    return bytes;
}

Bytes bulkFunction(Speed speed, InterfaceClass interface)
{
    Bytes bytes = interfaceDescriptor(0, 2, interface);
    append(bytes, bulkPair(speed, kInEndpoint, kOutEndpoint));
    return configurationSet(bytes);
}

Bytes hidFunction(Speed speed)
{
    const auto reportLength = static_cast<std::uint16_t>(sizeof(kHidReport));
    const std::uint16_t hidVersion = 0x0111;
    Bytes bytes = interfaceDescriptor(0, 1, {3, 0, 0});
    append(bytes, {9, kHidType, low(hidVersion), high(hidVersion), 0, 1, kHidReportType, low(reportLength),
                   high(reportLength)});
    // 10 ms in frames at low and full speed; 2^(7-1) microframes = 8 ms above.
    const std::uint8_t interval = speed == Speed::Low || speed == Speed::Full ? 10 : 7;
    append(bytes, endpoint(speed, kInEndpoint, kInterrupt, kHidReportSize, interval));
    return configurationSet(bytes);
}

// Alternate 1 trades the bulk IN endpoint for an interrupt one and moves the OUT endpoint, so
// that switching settings changes which endpoints exist.
Bytes bulkWithAlternateFunction(Speed speed)
{
    const InterfaceClass vendor{kVendorSpecific, 0, 0};
    const std::uint16_t interruptPacketSize = 64;
    // 1 ms: one frame at full speed, 2^(4-1) microframes above.
    const std::uint8_t interval = speed == Speed::Full ? 1 : 4;
    Bytes bytes = interfaceDescriptor(0, 2, vendor);
    append(bytes, bulkPair(speed, kInEndpoint, kOutEndpoint));
    append(bytes, interfaceDescriptor(1, 2, vendor));
    append(bytes, endpoint(speed, kSecondInEndpoint, kInterrupt, interruptPacketSize, interval));
    append(bytes, endpoint(speed, kSecondOutEndpoint, kBulk, bulkPacketSize(speed), 0));
    return configurationSet(bytes);
}

// The interface of Linux's source/sink gadget with that gadget's defaults: alternate 1 adds
// isochronous endpoints of one full-size transaction every 2^(isoInterval-1) (micro)frames
// (by default 4, 1 ms at high speed); no additional transactions a microframe (bits 11 and
// 12 of wMaxPacketSize). The endpoint numbers are those the gadget gets on Linux's dummy
// controller.
Bytes sourceSinkFunction(Speed speed, std::uint8_t isoInterval)
{
    const InterfaceClass vendor{kVendorSpecific, 0, 0};
    const std::uint16_t isoMaxPacket = speed == Speed::Full ? 1023 : 1024;
    Bytes bytes = interfaceDescriptor(0, 2, vendor);
    append(bytes, bulkPair(speed, kInEndpoint, kOutEndpoint));
    append(bytes, interfaceDescriptor(1, 4, vendor));
    append(bytes, bulkPair(speed, kInEndpoint, kOutEndpoint));
    append(bytes, endpoint(speed, kSecondInEndpoint, kIsochronous, isoMaxPacket, isoInterval));
    append(bytes, endpoint(speed, kSecondOutEndpoint, kIsochronous, isoMaxPacket, isoInterval));
    return configurationSet(bytes);
}

// Alternate 0 reserves no bandwidth, as USB asks of an interface with isochronous endpoints.
Bytes isoFunction(Speed speed)
{
    if (speed == Speed::Low)
        throw std::invalid_argument("isochronous endpoints need full speed or faster");
    const InterfaceClass vendor{kVendorSpecific, 0, 0};
    const std::uint16_t packetSize = speed == Speed::Full ? 192 : 1024;
    const std::uint8_t everyInterval = 1;
    Bytes bytes = interfaceDescriptor(0, 0, vendor);
    append(bytes, interfaceDescriptor(1, 2, vendor));
    append(bytes, endpoint(speed, kSecondInEndpoint, kIsochronous, packetSize, everyInterval));
    append(bytes, endpoint(speed, kIsoOutEndpoint, kIsochronous, packetSize, everyInterval));
    return configurationSet(bytes);
}

// The status-change endpoint reports one bit per port; one byte covers up to seven ports.
Bytes hubFunction(Speed speed)
{
    const std::uint16_t statusBytes = 1;
    // 255 ms in frames at low and full speed; 2^(12-1) microframes = 256 ms above.
    const std::uint8_t interval = speed == Speed::Low || speed == Speed::Full ? 255 : 12;
    Bytes bytes = interfaceDescriptor(0, 1, {kHubClass, 0, 0});
    append(bytes, endpoint(speed, kInEndpoint, kInterrupt, statusBytes, interval));
    return configurationSet(bytes);
}

}  // namespace

std::vector<std::uint8_t> builtInDescriptors(DescriptorKind kind, const Device& device)
{
    Bytes bytes;
    switch (kind) {
    case DescriptorKind::VendorBulk:
        bytes = deviceDescriptor(device, kVendorSpecific);
        if (device.behaviour == DataBehaviour::SourceSink)
            append(bytes, sourceSinkFunction(device.speed, device.isoInterval));
        else
            append(bytes, bulkFunction(device.speed, {kVendorSpecific, 0, 0}));
        break;
    case DescriptorKind::HidInterrupt:
        bytes = deviceDescriptor(device, 0);
        append(bytes, hidFunction(device.speed));
        break;
    case DescriptorKind::MassStorage:
        bytes = deviceDescriptor(device, 0);
        append(bytes, bulkFunction(device.speed, {8, 6, 0x50}));
        break;
    case DescriptorKind::VendorBulkAlternate:
        bytes = deviceDescriptor(device, kVendorSpecific);
        append(bytes, bulkWithAlternateFunction(device.speed));
        break;
    case DescriptorKind::IsoStream:
        bytes = deviceDescriptor(device, kVendorSpecific);
        append(bytes, isoFunction(device.speed));
        break;
    case DescriptorKind::Hub:
        bytes = deviceDescriptor(device, kHubClass);
        append(bytes, hubFunction(device.speed));
        break;
    }
    return bytes;
}

std::span<const std::uint8_t> hidReportDescriptor()
{
    return kHidReport;
}

}  // namespace fakeserver
