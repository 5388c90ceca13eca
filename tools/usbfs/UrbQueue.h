#pragma once

#include "usbfs/DeviceNode.h"

#include <linux/usbdevice_fs.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace usbfs {

// URBs that usbfs carries out asynchronously, so that the device always has the next transfer
// waiting: bulk ones, or isochronous ones of a number of equal packets, of one endpoint or of
// several (usbfs hands back the URBs of one device node in the order they complete). Each has
// a buffer of its own; an OUT URB sends its buffer as it was filled when added or written
// since. Failures to submit or reap throw std::system_error.
class UrbQueue {
public:
    struct Completion {
        std::size_t urb = 0;  // index, to submit it again
        std::uint8_t endpoint = 0;
        int status = 0;       // 0 or a negated errno value
        std::size_t length = 0;
    };

    explicit UrbQueue(const DeviceNode& node) : node_(node) {}
    // With the URBs of add(endpoint, size, count).
    UrbQueue(const DeviceNode& node, std::uint8_t endpoint, std::size_t size, std::size_t count);
    UrbQueue(const UrbQueue&) = delete;
    UrbQueue& operator=(const UrbQueue&) = delete;
    // Discards the URBs still in flight and waits for usbfs to hand them back.
    ~UrbQueue();

    // `count` bulk URBs of `size` bytes, or with `isoPackets` isochronous URBs of that many
    // packets of size / isoPackets bytes, each packet sent or received in a (micro)frame of its
    // own. The index of the first.
    std::size_t add(std::uint8_t endpoint, std::size_t size, std::size_t count, std::size_t isoPackets = 0);
    void submitAll();
    void submit(std::size_t urb);
    // The next URB to complete; throws ETIMEDOUT when none does within kTransferTimeout.
    Completion reap();

    std::span<std::uint8_t> buffer(std::size_t urb) { return slots_.at(urb).buffer; }
    // An isochronous URB's packets, with their actual lengths and statuses once it completed.
    std::span<const usbdevfs_iso_packet_desc> isoPackets(std::size_t urb) const;

private:
    struct Slot {
        // The URB followed by its isochronous packet descriptors.
        std::unique_ptr<std::uint64_t[]> storage;
        usbdevfs_urb* urb = nullptr;
        std::vector<std::uint8_t> buffer;
        bool inFlight = false;
    };

    usbdevfs_urb* reapOne(std::chrono::milliseconds timeout);
    std::size_t slotOf(const usbdevfs_urb* urb) const;

    const DeviceNode& node_;
    std::vector<Slot> slots_;
};

}  // namespace usbfs
