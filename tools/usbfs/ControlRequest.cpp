/*
 * Sends endpoint-0 requests through a usbfs device node in two ways: a synchronous
 * USBDEVFS_CONTROL ioctl bounded by kTransferTimeout, and an asynchronous control URB that is
 * discarded if it has not come back within the command's time. Both write one result line to
 * `out`, naming errno values. The abandon path submits, reaps with a deadline, discards, then
 * reaps again, so usbfs has handed the URB back before its buffer goes out of scope.
 */
#include "usbfs/ControlRequest.h"

#include "usbfs/ErrorName.h"
#include "usbfs/HexText.h"

#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace usbfs {

bool sendControlRequest(const DeviceNode& node, const ControlCommand& command, std::ostream& out)
{
    // Bit 7 of bmRequestType set means device-to-host, so the buffer gets `length` zeroed bytes to
    // read into; otherwise it is a copy of `data` to send.
    const bool deviceToHost = (command.requestType & 0x80) != 0;
    std::vector<std::uint8_t> buffer = deviceToHost ? std::vector<std::uint8_t>(command.length) : command.data;
    usbdevfs_ctrltransfer request{};
    request.bRequestType = command.requestType;
    request.bRequest = command.request;
    request.wValue = command.value;
    request.wIndex = command.index;
    request.wLength = command.length;
    request.timeout = static_cast<unsigned>(kTransferTimeout.count());
    // An empty buffer passes a null pointer, which is a request with no data stage.
    request.data = buffer.empty() ? nullptr : buffer.data();
    // On success the ioctl returns the bytes moved, which for an IN request may be fewer than
    // `length`; only those are printed.
    const int moved = ::ioctl(node.fd(), USBDEVFS_CONTROL, &request);
    if (moved < 0) {
        out << "control failed " << errorName(errno) << std::endl;
        return false;
    }
    out << "control ok length=" << moved;
    if (deviceToHost)
        out << " data=" << hexText(buffer.data(), static_cast<std::size_t>(moved));
    out << std::endl;
    return true;
}

namespace {

// The URB once usbfs hands it back; none when it has not within `timeout`.
usbdevfs_urb* reapWithin(const DeviceNode& node, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        void* done = nullptr;
        if (::ioctl(node.fd(), USBDEVFS_REAPURBNDELAY, &done) == 0)
            return static_cast<usbdevfs_urb*>(done);
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Any error other than EAGAIN, or no time left, gives none; with a 0 ms timeout this is a
        // single non-blocking attempt.
        if (errno != EAGAIN || left.count() <= 0)
            return nullptr;
        // usbfs marks the node writable while a completed URB waits to be reaped.
        pollfd fd{node.fd(), POLLOUT, 0};
        ::poll(&fd, 1, static_cast<int>(left.count()));
    }
}

}  // namespace

bool abandonControlRequest(const DeviceNode& node, const AbandonCommand& command, std::ostream& out)
{
    const ControlCommand& request = command.request;
    // A usbfs control URB carries the 8-byte setup packet at the start of its buffer, followed by
    // room for `length` data bytes.
    std::vector<std::uint8_t> buffer(sizeof(usb_ctrlrequest) + request.length);
    usb_ctrlrequest setup{};
    setup.bRequestType = request.requestType;
    setup.bRequest = request.request;
    setup.wValue = request.value;
    setup.wIndex = request.index;
    setup.wLength = request.length;
    std::memcpy(buffer.data(), &setup, sizeof setup);
    usbdevfs_urb urb{};
    urb.type = USBDEVFS_URB_TYPE_CONTROL;
    urb.endpoint = 0;
    urb.buffer = buffer.data();
    urb.buffer_length = static_cast<int>(buffer.size());
    if (::ioctl(node.fd(), USBDEVFS_SUBMITURB, &urb) < 0) {
        out << "abandon failed " << errorName(errno) << std::endl;
        return false;
    }
    if (reapWithin(node, std::chrono::milliseconds(command.milliseconds))) {
        out << "abandon completed length=" << urb.actual_length << std::endl;
        return false;
    }
    // The URB may complete just before the discard, which then fails: it is reaped all the same.
    const bool discarded = ::ioctl(node.fd(), USBDEVFS_DISCARDURB, &urb) == 0;
    // usbfs still uses `urb` and `buffer` until the URB is reaped, so it is waited for even after
    // a discard.
    if (!reapWithin(node, kTransferTimeout)) {
        out << "abandon failed the discarded URB did not come back" << std::endl;
        return false;
    }
    if (!discarded) {
        out << "abandon completed length=" << urb.actual_length << std::endl;
        return false;
    }
    // urb.status holds a negative errno, negated here to look up its name.
    out << "abandon discarded status=" << errorName(-urb.status) << std::endl;
    return true;
}

}  // namespace usbfs
