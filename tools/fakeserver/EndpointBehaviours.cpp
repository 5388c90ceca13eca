#include "fakeserver/EndpointBehaviours.h"

#include "fakeserver/BuiltInDescriptors.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace fakeserver {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kToInterfaceClass = 0x21;
constexpr std::uint8_t kFromInterface = 0x81;
constexpr std::uint8_t kGetDescriptor = 6;
constexpr std::uint8_t kSetIdle = 0x0a;
constexpr std::uint8_t kHidReportDescriptor = 0x22;

constexpr std::size_t kReportSize = 8;

// The pattern stream from `position` on, which moves on by the bytes made.
Bytes pattern(std::uint64_t& position, std::size_t length)
{
    Bytes bytes(length);
    for (std::uint8_t& byte : bytes)
        byte = static_cast<std::uint8_t>(position++);
    return bytes;
}

// The report counter in byte 0, then bytes 1 to 7, cut to the length asked.
Bytes report(std::uint64_t number, std::uint32_t length)
{
    const std::array<std::uint8_t, kReportSize> full{static_cast<std::uint8_t>(number), 1, 2, 3, 4, 5, 6, 7};
    return Bytes(full.begin(), full.begin() + std::min<std::size_t>(full.size(), length));
}

// A client meets every kind of packet within one transfer of ten.
std::uint32_t isoPacketSize(std::uint64_t packet, std::uint32_t room)
{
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

EndpointBehaviours::EndpointBehaviours(DataBehaviour behaviour, std::optional<std::uint32_t> stallAfter,
                                       std::uint32_t stallCount, std::optional<BulkOnlyTransport> disk)
    : behaviour_(behaviour), stallAfter_(stallAfter), stallCount_(stallCount), disk_(std::move(disk))
{
    if (behaviour_ == DataBehaviour::Disk && !disk_)
        throw std::invalid_argument("the disk behaviour needs a disk");
}

std::optional<ControlAnswer> EndpointBehaviours::claim(const SetupPacket& setup)
{
    if (behaviour_ == DataBehaviour::Disk)
        return disk_->claim(setup);
    if (behaviour_ != DataBehaviour::Reports)
        return std::nullopt;
    if (setup.requestType == kFromInterface && setup.request == kGetDescriptor &&
        setup.value >> 8 == kHidReportDescriptor)
        return dataAnswer(hidReportDescriptor(), setup);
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
    const std::uint32_t request = ++bulkInRequests_;
    return stallAfter_ && request >= *stallAfter_ && request - *stallAfter_ < stallCount_;
}

bool EndpointBehaviours::stallsNextIn()
{
    return disk_ && disk_->stallsNextIn();
}

std::optional<Bytes> EndpointBehaviours::in(std::uint8_t endpoint, std::uint32_t length)
{
    Stream& stream = streams_[endpoint];
    switch (behaviour_) {
    case DataBehaviour::Echo:
        if (echoed_.empty())
            return std::nullopt;
        return takeEchoed(length);
    case DataBehaviour::SourceSink:
        return pattern(stream.bytes, length);
    case DataBehaviour::Reports:
        return report(stream.reports++, length);
    case DataBehaviour::Disk:
        return disk_->in(length);
    }
    return std::nullopt;
}

void EndpointBehaviours::out(std::span<const std::uint8_t> data)
{
    if (behaviour_ == DataBehaviour::Echo)
        echoed_.emplace_back(data.begin(), data.end());
    else if (behaviour_ == DataBehaviour::Disk)
        disk_->out(data);
}

IsoOutcome EndpointBehaviours::isoIn(std::uint8_t endpoint, std::span<const IsoPacket> asked)
{
    Stream& stream = streams_[endpoint];
    IsoOutcome outcome;
    for (const IsoPacket& packet : asked) {
        const std::uint32_t size = isoPacketSize(stream.isoPackets++, packet.length);
        const Bytes data = pattern(stream.bytes, size);
        outcome.data.insert(outcome.data.end(), data.begin(), data.end());
        outcome.packets.push_back({packet.length, size, 0});
    }
    return outcome;
}

// A packet taken whole leaves the queue without a copy.
Bytes EndpointBehaviours::takeEchoed(std::uint32_t length)
{
    Bytes& front = echoed_.front();
    const std::size_t left = front.size() - echoedTaken_;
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
