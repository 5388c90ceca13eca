#include "fakeserver/BuiltInDescriptors.h"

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

constexpr std::uint8_t kBulk = 2;
constexpr std::uint8_t kInterrupt = 3;
constexpr std::uint8_t kInEndpoint = 0x81;
constexpr std::uint8_t kOutEndpoint = 0x02;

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

void append(Bytes& bytes, const Bytes& more)
{
    bytes.insert(bytes.end(), more.begin(), more.end());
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
        const std::uint16_t bytesPerInterval = type == kInterrupt ? packetSize : 0;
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

Bytes bulkPair(Speed speed)
{
    const std::uint16_t packetSize = bulkPacketSize(speed);
    Bytes bytes = endpoint(speed, kInEndpoint, kBulk, packetSize, 0);
    append(bytes, endpoint(speed, kOutEndpoint, kBulk, packetSize, 0));
    return bytes;
}

// The configuration descriptor, the one interface descriptor and what follows it (class
// descriptors and endpoints), with wTotalLength covering all of them.
Bytes configurationSet(InterfaceClass interface, std::uint8_t endpoints, const Bytes& rest)
{
    const auto totalLength = static_cast<std::uint16_t>(9 + 9 + rest.size());
    const std::uint8_t busPowered = 0x80;
    const std::uint8_t maxPower = 50;  // in units of 2 mA (8 mA at super speed)
    Bytes bytes{9, kConfigurationType, low(totalLength), high(totalLength), 1, 1, 0, busPowered, maxPower,
                9, kInterfaceType, 0, 0, endpoints, interface.code, interface.subClass, interface.protocol, 0};
    append(bytes, rest);
    return bytes;
}

Bytes hidFunction(Speed speed)
{
    const auto reportLength = static_cast<std::uint16_t>(sizeof(kHidReport));
    const std::uint16_t hidVersion = 0x0111;
    Bytes rest{9, kHidType, low(hidVersion), high(hidVersion), 0, 1, kHidReportType, low(reportLength),
               high(reportLength)};
    // 10 ms in frames at low and full speed; 2^(7-1) microframes = 8 ms above.
    const std::uint8_t interval = speed == Speed::Low || speed == Speed::Full ? 10 : 7;
    append(rest, endpoint(speed, kInEndpoint, kInterrupt, kHidReportSize, interval));
    return configurationSet({3, 0, 0}, 1, rest);
}

}  // namespace

std::vector<std::uint8_t> builtInDescriptors(DescriptorKind kind, const Device& device)
{
    Bytes bytes;
    switch (kind) {
    case DescriptorKind::VendorBulk:
        bytes = deviceDescriptor(device, 0xff);
        append(bytes, configurationSet({0xff, 0, 0}, 2, bulkPair(device.speed)));
        break;
    case DescriptorKind::HidInterrupt:
        bytes = deviceDescriptor(device, 0);
        append(bytes, hidFunction(device.speed));
        break;
    case DescriptorKind::MassStorage:
        bytes = deviceDescriptor(device, 0);
        append(bytes, configurationSet({8, 6, 0x50}, 2, bulkPair(device.speed)));
        break;
    }
    return bytes;
}

}  // namespace fakeserver
