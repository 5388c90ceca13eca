#pragma once

#include "usbfs/CommandLine.h"
#include "usbfs/DeviceNode.h"

#include <ostream>

namespace usbfs {

// Sends each size's block out and expects it back, writing "loopback size=N ok" or
// "loopback size=N failed REASON" per size to `out` and transfer details to `log`.
// True when every size came back intact.
bool runLoopback(const DeviceNode& node, const LoopbackCommand& command, std::ostream& out, std::ostream& log);

}  // namespace usbfs
