#pragma once

#include "usbfs/CommandLine.h"
#include "usbfs/DeviceNode.h"

#include <ostream>

namespace usbfs {

// Reads the command's number of reports from its interrupt IN endpoint, one transfer of the
// endpoint's packet size each, writing "interrupt report=HEX" per report to `out`. Throws
// std::system_error when a read fails and std::runtime_error when the interface has no such
// endpoint.
void readInterruptReports(const DeviceNode& node, const InterruptCommand& command, std::ostream& out);

}  // namespace usbfs
