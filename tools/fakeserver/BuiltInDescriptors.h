#pragma once

#include "fakeserver/Device.h"

#include <cstdint>
#include <span>
#include <vector>

namespace fakeserver {

// Ready-made devices with one configuration and one interface:
// - VendorBulk: vendor-specific, bulk IN endpoint 0x81 and bulk OUT endpoint 0x02. With the
//   SourceSink behaviour the interface is that of Linux's source/sink gadget: alternate 1 has
//   the same bulk endpoints and isochronous IN 0x83 and OUT 0x04 of 1023 bytes at full speed
//   and 1024 above (one transaction a microframe), every 2^(4-1) (micro)frames;
// - HidInterrupt: a HID device with a vendor-defined 8-byte input report on interrupt IN 0x81;
// - MassStorage: SCSI over bulk-only transport, bulk IN 0x81 and bulk OUT 0x02;
// - VendorBulkAlternate: vendor-specific; alternate 0 has bulk IN 0x81 and bulk OUT 0x02,
//   alternate 1 interrupt IN 0x83 (64 bytes, 1 ms) and bulk OUT 0x04;
// - IsoStream: vendor-specific; alternate 0 has no endpoints, alternate 1 isochronous IN 0x83
//   and isochronous OUT 0x03, each every (micro)frame with 192 bytes at full speed and 1024
//   above;
// - Hub: a hub (class 9) with its status-change endpoint, interrupt IN 0x81 of one byte.
enum class DescriptorKind { VendorBulk, HidInterrupt, MassStorage, VendorBulkAlternate, IsoStream, Hub };

// The device descriptor and configuration descriptor set of a kind, for the device's ids,
// speed and serial text. Throws std::invalid_argument for bulk or isochronous endpoints at low
// speed, which USB does not allow.
std::vector<std::uint8_t> builtInDescriptors(DescriptorKind kind, const Device& device);

// The report descriptor that the HidInterrupt kind's HID descriptor announces.
std::span<const std::uint8_t> hidReportDescriptor();

}  // namespace fakeserver
