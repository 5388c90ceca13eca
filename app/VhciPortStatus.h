#pragma once
// The port of the kernel's virtual USB host controller ("vhci_hcd") on which a local device
// appeared, read from the controller's status file in sysfs.

#include <cstdint>
#include <string>
#include <string_view>

// `eventHeader` is a kernel event's "action@path" text: the path's third element names the
// controller's platform device (vhci_hcd.0), its fifth the device's bus id (1-1). The
// result is the controller port of the status line holding that bus id as a whole field,
// plus 1; 0 when the path is too short, the status file cannot be read or no line holds it.
// `sysfsRoot` is where sysfs is mounted ("/sys").
std::uint8_t readVhciPortStatus(std::string_view eventHeader, const std::string& sysfsRoot);
