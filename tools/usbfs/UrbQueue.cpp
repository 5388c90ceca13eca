#include "usbfs/UrbQueue.h"

#include <poll.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace usbfs {

namespace {

// How long discarded URBs may take to come back before the node's closing cleans them up.
constexpr std::chrono::milliseconds kDiscardTimeout{1000};

[[noreturn]] void throwError(int error, const std::string& what)
{
    throw std::system_error(error, std::generic_category(), what);
}

// Bytes that do not compress, so that an OUT measurement is not flattered by a compressing
// link (xorshift32).
void fillIncompressible(std::vector<std::uint8_t>& buffer, std::uint32_t seed)
{
    std::uint32_t state = seed;
    for (std::uint8_t& byte : buffer) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<std::uint8_t>(state);
    }
}

}  // namespace

UrbQueue::UrbQueue(const DeviceNode& node, std::uint8_t endpoint, std::size_t size, std::size_t count) : node_(node)
{
    add(endpoint, size, count);
}

std::size_t UrbQueue::add(std::uint8_t endpoint, std::size_t size, std::size_t count, std::size_t isoPackets)
{
    const std::size_t first = slots_.size();
    const std::size_t bytes = sizeof(usbdevfs_urb) + isoPackets * sizeof(usbdevfs_iso_packet_desc);
    for (std::size_t i = 0; i < count; ++i) {
        // Zeroed, as usbfs reads the fields that are not set here too.
        Slot slot{std::make_unique<std::uint64_t[]>((bytes + 7) / 8), nullptr, std::vector<std::uint8_t>(size)};
        slot.urb = reinterpret_cast<usbdevfs_urb*>(slot.storage.get());
        if ((endpoint & 0x80) == 0)
            fillIncompressible(slot.buffer, static_cast<std::uint32_t>(first + i + 1));
        slot.urb->endpoint = endpoint;
        slot.urb->buffer = slot.buffer.data();
        slot.urb->buffer_length = static_cast<int>(size);
        if (isoPackets == 0) {
            slot.urb->type = USBDEVFS_URB_TYPE_BULK;
            // No USBDEVFS_URB_SHORT_NOT_OK: a short IN packet completes the URB like a full one.
            slot.urb->flags = 0;
        } else {
            slot.urb->type = USBDEVFS_URB_TYPE_ISO;
            // Each URB follows the one before in the endpoint's schedule.
            slot.urb->flags = USBDEVFS_URB_ISO_ASAP;
            slot.urb->number_of_packets = static_cast<int>(isoPackets);
            for (std::size_t p = 0; p < isoPackets; ++p)
                slot.urb->iso_frame_desc[p].length = static_cast<unsigned>(size / isoPackets);
        }
        slots_.push_back(std::move(slot));
    }
    return first;
}

UrbQueue::~UrbQueue()
{
    std::size_t outstanding = 0;
    for (Slot& slot : slots_) {
        if (!slot.inFlight)
            continue;
        // Fails with EINVAL when the URB has completed meanwhile; it is reaped all the same.
        ::ioctl(node_.fd(), USBDEVFS_DISCARDURB, slot.urb);
        ++outstanding;
    }
    try {
        for (; outstanding > 0; --outstanding) {
            if (!reapOne(kDiscardTimeout))
                return;
        }
    } catch (const std::exception&) {
        // The device has gone; closing the node frees what is left.
    }
}

void UrbQueue::submitAll()
{
    for (std::size_t i = 0; i < slots_.size(); ++i)
        submit(i);
}

void UrbQueue::submit(std::size_t urb)
{
    Slot& slot = slots_.at(urb);
    slot.urb->status = 0;
    slot.urb->actual_length = 0;
    if (::ioctl(node_.fd(), USBDEVFS_SUBMITURB, slot.urb) < 0)
        throwError(errno, "submit a URB of " + std::to_string(slot.buffer.size()) + " bytes");
    slot.inFlight = true;
}

UrbQueue::Completion UrbQueue::reap()
{
    usbdevfs_urb* done = reapOne(kTransferTimeout);
    if (!done)
        throwError(ETIMEDOUT, "wait for a URB to complete");
    return {slotOf(done), done->endpoint, done->status, static_cast<std::size_t>(done->actual_length)};
}

// The next completed URB, none when none completes in time.
usbdevfs_urb* UrbQueue::reapOne(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        void* done = nullptr;
        if (::ioctl(node_.fd(), USBDEVFS_REAPURBNDELAY, &done) == 0) {
            auto* urb = static_cast<usbdevfs_urb*>(done);
            slots_[slotOf(urb)].inFlight = false;
            return urb;
        }
        if (errno != EAGAIN)
            throwError(errno, "reap a URB");
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return nullptr;
        // usbfs marks the node writable while a completed URB waits to be reaped.
        pollfd fd{node_.fd(), POLLOUT, 0};
        if (::poll(&fd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
            throwError(errno, "wait for a URB");
    }
}

std::span<const usbdevfs_iso_packet_desc> UrbQueue::isoPackets(std::size_t urb) const
{
    const usbdevfs_urb& done = *slots_.at(urb).urb;
    return {done.iso_frame_desc, static_cast<std::size_t>(done.number_of_packets)};
}

std::size_t UrbQueue::slotOf(const usbdevfs_urb* urb) const
{
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].urb == urb)
            return i;
    }
    throw std::logic_error("usbfs handed back a URB it was not given");
}

}  // namespace usbfs
