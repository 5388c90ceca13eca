#pragma once

#include "usbfs/DeviceNode.h"

#include <linux/usbdevice_fs.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace usbfs {

// Bulk URBs of one endpoint that usbfs carries out asynchronously, so that the device always
// has the next transfer waiting. Each has a buffer of its own; an OUT URB sends its buffer
// as it was filled at construction. Failures to submit or reap throw std::system_error.
class UrbQueue {
public:
    struct Completion {
        std::size_t urb = 0;  // index, to submit it again
        int status = 0;       // 0 or a negated errno value
        std::size_t length = 0;
    };

    UrbQueue(const DeviceNode& node, std::uint8_t endpoint, std::size_t size, std::size_t count);
    UrbQueue(const UrbQueue&) = delete;
    UrbQueue& operator=(const UrbQueue&) = delete;
    // Discards the URBs still in flight and waits for usbfs to hand them back.
    ~UrbQueue();

    void submitAll();
    void submit(std::size_t urb);
    // The next URB to complete; throws ETIMEDOUT when none does within kTransferTimeout.
    Completion reap();

private:
    struct Slot {
        std::unique_ptr<usbdevfs_urb> urb;
        std::vector<std::uint8_t> buffer;
        bool inFlight = false;
    };

    usbdevfs_urb* reapOne(std::chrono::milliseconds timeout);
    std::size_t slotOf(const usbdevfs_urb* urb) const;

    const DeviceNode& node_;
    std::vector<Slot> slots_;
};

}  // namespace usbfs
