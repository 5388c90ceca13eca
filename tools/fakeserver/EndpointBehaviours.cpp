/*
 * Gives a fake device's endpoints their data behaviour: echo, source-sink pattern, HID reports, or
 * a disk through a bulk-only transport. claim answers the class and vendor control requests that a
 * behaviour owns and returns nullopt for the rest. in and out serve bulk and interrupt transfers,
 * while isoIn and isoOut serve isochronous ones. State carries across calls: a queue of echoed
 * packets with a read position into its front, per-endpoint counters in streams_, the bulk IN
 * request count used for stalls, and a control buffer for source-sink.
 */
#include "fakeserver/EndpointBehaviours.h"

#include "fakeserver/BuiltInDescriptors.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace fakeserver {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Standard USB bmRequestType values: 0x21 is class, host to device, to an interface; 0x81 is
// standard, device to host, from an interface.
constexpr std::uint8_t kToInterfaceClass = 0x21;
constexpr std::uint8_t kFromInterface = 0x81;
constexpr std::uint8_t kGetDescriptor = 6;
constexpr std::uint8_t kSetIdle = 0x0a;
constexpr std::uint8_t kHidReportDescriptor = 0x22;

constexpr std::uint8_t kToDeviceVendor = 0x40;
constexpr std::uint8_t kFromDeviceVendor = 0xc0;
constexpr std::uint8_t kControlWrite = 0x5b;
constexpr std::uint8_t kControlRead = 0x5c;
// As much as Linux's gadget framework buffers for endpoint 0.
constexpr std::size_t kControlBufferSize = 4096;

constexpr std::size_t kReportSize = 8;

// The report counter in byte 0, then bytes 1 to 7, cut to the length asked.
Bytes report(std::uint64_t number, std::uint32_t length)
{
    const std::array<std::uint8_t, kReportSize> full{static_cast<std::uint8_t>(number), 1, 2, 3, 4, 5, 6, 7};
    return Bytes(full.begin(), full.begin() + std::min<std::size_t>(full.size(), length));
}

// A client meets every kind of packet within one transfer of ten.
std::uint32_t isoPacketSize(std::uint64_t packet, std::uint32_t room)
{
    // Sizes cycle with packet % 5: full, empty, half, full, and at most one byte. For example,
    // with room 64 the first five packets are 64, 0, 32, 64 and 1.
    switch (packet % 5) {
    case 1:
        return 0;
    case 2:
        return room / 2;
    case 4:
        return std::min<std::uint32_t>(room, 1);
    default:
        return room;
    }
}

}  // namespace

EndpointBehaviours::EndpointBehaviours(DataBehaviour behaviour, SourcePattern pattern,
                                       std::optional<std::uint32_t> stallAfter, std::uint32_t stallCount,
                                       std::optional<BulkOnlyTransport> disk)
    : behaviour_(behaviour),
      pattern_(pattern),
      stallAfter_(stallAfter),
      stallCount_(stallCount),
      controlBuffer_(behaviour == DataBehaviour::SourceSink ? kControlBufferSize : 0),
      disk_(std::move(disk))
{
    // Only the disk behaviour dereferences disk_, so it is the only behaviour that requires one.
    if (behaviour_ == DataBehaviour::Disk && !disk_)
        throw std::invalid_argument("the disk behaviour needs a disk");
}

std::optional<ControlAnswer> EndpointBehaviours::claim(const SetupPacket& setup, std::span<const std::uint8_t> data)
{
    if (behaviour_ == DataBehaviour::Disk)
        return disk_->claim(setup);
    if (behaviour_ == DataBehaviour::SourceSink)
        return controlTest(setup, data);
    if (behaviour_ != DataBehaviour::Reports)
        return std::nullopt;
    // The descriptor type is in the high byte of wValue, as in a standard USB GET_DESCRIPTOR.
    if (setup.requestType == kFromInterface && setup.request == kGetDescriptor &&
        setup.value >> 8 == kHidReportDescriptor)
        return dataAnswer(hidReportDescriptor(), setup);
    // SET_IDLE is accepted with an empty answer and has no effect on the reports.
    if (setup.requestType == kToInterfaceClass && setup.request == kSetIdle)
        return ControlAnswer{};
    return std::nullopt;
}

void EndpointBehaviours::reset()
{
    if (disk_)
        disk_->reset();
}

bool EndpointBehaviours::stallsBulkIn()
{
    // For example, stall-after 3 with stall-count 2 stalls requests 3 and 4, then lets request 5
    // through. The count increments on every call, stalling or not.
    const std::uint32_t request = ++bulkInRequests_;
    return stallAfter_ && request >= *stallAfter_ && request - *stallAfter_ < stallCount_;
}

bool EndpointBehaviours::stallsNextIn()
{
    return disk_ && disk_->stallsNextIn();
}

std::optional<Bytes> EndpointBehaviours::in(const EndpointInfo& endpoint, std::uint32_t length)
{
    switch (behaviour_) {
    case DataBehaviour::Echo:
        // With nothing queued there is no answer yet, so an IN request waits for a later OUT.
        if (echoed_.empty())
            return std::nullopt;
        return takeEchoed(length);
    case DataBehaviour::SourceSink:
        return patternBytes(pattern_, endpoint.maxPacketSize, length);
    case DataBehaviour::Reports:
        // Each endpoint address has its own report counter, created at zero on first use.
        return report(streams_[endpoint.address].reports++, length);
    case DataBehaviour::Disk:
        return disk_->in(length);
    }
    return std::nullopt;
}

std::optional<PatternMismatch> EndpointBehaviours::out(const EndpointInfo& endpoint, std::span<const std::uint8_t> data)
{
    // Echo queues each OUT packet whole, and later IN requests return them in order, split by
    // takeEchoed when a request is shorter.
    if (behaviour_ == DataBehaviour::Echo)
        echoed_.emplace_back(data.begin(), data.end());
    else if (behaviour_ == DataBehaviour::Disk)
        disk_->out(data);
    else if (behaviour_ == DataBehaviour::SourceSink)
        return findMismatch(pattern_, endpoint.maxPacketSize, data);
    return std::nullopt;
}

IsoOutcome EndpointBehaviours::isoIn(const EndpointInfo& endpoint, std::span<const IsoPacket> asked)
{
    Stream& stream = streams_[endpoint.address];
    IsoOutcome outcome;
    for (const IsoPacket& packet : asked) {
        // Source-sink fills every packet that was asked for; other behaviours vary the sizes
        // through isoPacketSize, using a counter per endpoint that continues across transfers.
        const std::uint32_t size = behaviour_ == DataBehaviour::SourceSink
                                       ? packet.length
                                       : isoPacketSize(stream.isoPackets++, packet.length);
        const Bytes data = patternBytes(pattern_, endpoint.maxPacketSize, size);
        outcome.data.insert(outcome.data.end(), data.begin(), data.end());
        outcome.packets.push_back({packet.length, size, 0});
    }
    return outcome;
}

// Each packet holds the pattern from its start.
std::optional<PatternMismatch> EndpointBehaviours::isoOut(const EndpointInfo& endpoint, const IsoTransfer& transfer)
{
    if (behaviour_ != DataBehaviour::SourceSink)
        return std::nullopt;
    std::size_t offset = 0;
    for (const IsoPacket& packet : transfer.packets) {
        const auto data = transfer.data.subspan(offset, packet.actualLength);
        if (auto mismatch = findMismatch(pattern_, endpoint.maxPacketSize, data)) {
            // Makes the offset relative to the whole transfer: a mismatch at byte 3 of a packet
            // that follows 8 bytes is reported at 11.
            mismatch->offset += offset;
            return mismatch;
        }
        offset += packet.actualLength;
    }
    return std::nullopt;
}

// The control write and read-back requests; every other request is left to the standard ones,
// which stall what they do not know.
std::optional<ControlAnswer> EndpointBehaviours::controlTest(const SetupPacket& setup,
                                                             std::span<const std::uint8_t> data)
{
    const bool write = setup.requestType == kToDeviceVendor && setup.request == kControlWrite;
    const bool read = setup.requestType == kFromDeviceVendor && setup.request == kControlRead;
    if (!write && !read)
        return std::nullopt;
    // A non-zero wValue or wIndex, or a wLength larger than the 4096-byte buffer, is stalled
    // rather than passed on.
    if (setup.value != 0 || setup.index != 0 || setup.length > controlBuffer_.size())
        return stallAnswer();
    if (read)
        return dataAnswer(controlBuffer_, setup);
    // Copies no more than wLength into the start of the buffer, and the answer's count is the
    // number of bytes actually taken.
    const auto taken = data.first(std::min<std::size_t>(data.size(), setup.length));
    std::copy(taken.begin(), taken.end(), controlBuffer_.begin());
    return ControlAnswer{static_cast<std::int32_t>(taken.size()), {}};
}

// A packet taken whole leaves the queue without a copy.
Bytes EndpointBehaviours::takeEchoed(std::uint32_t length)
{
    // in() calls this only when echoed_ is non-empty. For example, with a 10-byte front packet, a
    // request for 4 returns bytes 0 to 3; a following request for 100 returns the remaining 6 and
    // pops the packet.
    Bytes& front = echoed_.front();
    const std::size_t left = front.size() - echoedTaken_;
    // A packet is moved out only when none of it has been taken yet; otherwise the rest is copied
    // from echoedTaken_ on.
    if (left <= length && echoedTaken_ == 0) {
        Bytes whole = std::move(front);
        echoed_.pop_front();
        return whole;
    }
    const std::size_t count = std::min<std::size_t>(left, length);
    const auto begin = front.begin() + static_cast<std::ptrdiff_t>(echoedTaken_);
    Bytes piece(begin, begin + static_cast<std::ptrdiff_t>(count));
    echoedTaken_ += count;
    if (echoedTaken_ == front.size()) {
        echoed_.pop_front();
        echoedTaken_ = 0;
    }
    return piece;
}

}  // namespace fakeserver
