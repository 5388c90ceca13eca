#pragma once

#include "usbfs/CommandLine.h"
#include "usbfs/DeviceNode.h"

#include <ostream>

namespace usbfs {

// Sends the command's request on endpoint 0 and writes "control ok length=N" (with
// " data=HEX" for a device-to-host request) or "control failed ERRNO_NAME" to `out`; true
// when the device accepted it. A stall reads as EPIPE.
bool sendControlRequest(const DeviceNode& node, const ControlCommand& command, std::ostream& out);

// Submits the command's request as a URB, discards it (USBDEVFS_DISCARDURB) after its time
// unless it completed first, reaps it and writes "abandon discarded status=ERRNO_NAME" or
// "abandon completed length=N" to `out`; true when it was discarded.
bool abandonControlRequest(const DeviceNode& node, const AbandonCommand& command, std::ostream& out);

}  // namespace usbfs
