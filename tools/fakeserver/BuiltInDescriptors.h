#pragma once

#include "fakeserver/Device.h"

#include <cstdint>
#include <vector>

namespace fakeserver {

// Ready-made devices with one configuration and one interface:
// - VendorBulk: vendor-specific, bulk IN endpoint 0x81 and bulk OUT endpoint 0x02;
// - HidInterrupt: a HID device with a vendor-defined 8-byte input report on interrupt IN 0x81;
// - MassStorage: SCSI over bulk-only transport, bulk IN 0x81 and bulk OUT 0x02.
enum class DescriptorKind { VendorBulk, HidInterrupt, MassStorage };

// The device descriptor and configuration descriptor set of a kind, for the device's ids,
// speed and serial text. Throws std::invalid_argument for bulk endpoints at low speed, which
// USB does not allow.
std::vector<std::uint8_t> builtInDescriptors(DescriptorKind kind, const Device& device);

}  // namespace fakeserver
