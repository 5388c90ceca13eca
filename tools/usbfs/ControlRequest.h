#pragma once

#include "usbfs/CommandLine.h"
#include "usbfs/DeviceNode.h"

#include <ostream>

namespace usbfs {

// Sends the command's request on endpoint 0 and writes "control ok length=N" (with
// " data=HEX" for a device-to-host request) or "control failed ERRNO_NAME" to `out`; true
// when the device accepted it. A stall reads as EPIPE.
bool sendControlRequest(const DeviceNode& node, const ControlCommand& command, std::ostream& out);

}  // namespace usbfs
