#pragma once

#include "usbfs/CommandLine.h"
#include "usbfs/DeviceNode.h"

#include <ostream>

namespace usbfs {

// Sends a Bulk-Only command block wrapper that the device must refuse (a TEST UNIT READY
// with the command's fault) to the OUT endpoint, then reads the IN endpoint, which a stick
// stalls until the host resets it. Writes "wrapper stalled", "wrapper answered N bytes" or
// "wrapper failed ERRNO_NAME" to `out`; true only for the stall. The reset is left to the
// next driver of the interface.
bool sendBadWrapper(const DeviceNode& node, const WrapperCommand& command, std::ostream& out);

}  // namespace usbfs
