#pragma once

#include "usbfs/DeviceNode.h"

namespace usbfs {

// An interface this program holds for the lifetime of the object: any kernel driver bound to
// it is detached first, and the interface is released at the end (the driver stays detached).
class ClaimedInterface {
public:
    ClaimedInterface(const DeviceNode& node, unsigned interface);
    ClaimedInterface(const ClaimedInterface&) = delete;
    ClaimedInterface& operator=(const ClaimedInterface&) = delete;
    ~ClaimedInterface();

private:
    const DeviceNode& node_;
    unsigned interface_;
};

}  // namespace usbfs
