#pragma once

#include "fakeserver/BulkOnlyTransport.h"
#include "fakeserver/ControlRequests.h"
#include "fakeserver/Device.h"
#include "fakeserver/TransferMessages.h"

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace fakeserver {

// What one bound device does with the data of its endpoints, by its DataBehaviour:
// - Echo: every OUT transfer (an empty one too) is queued as one packet; an IN transfer takes
//   the next packet, or as much of it as asked when the packet is longer. The device
//   has one queue for all its endpoints. With nothing queued there is no data yet: the request
//   has to wait, as a device answers NAK.
// - SourceSink: IN transfers get the length asked of a pattern (byte i of an endpoint's stream
//   is i & 0xff); OUT data is taken and dropped.
// - Reports: IN transfers get the next 8-byte input report (a counter in byte 0, then bytes
//   1 to 7), cut to the length asked; OUT data is taken and dropped. The behaviour answers the
//   HID requests for the report descriptor and SET_IDLE.
// - Disk: the bulk endpoints carry Bulk-Only Transport to the disk (BulkOnlyTransport.h),
//   which also answers the mass-storage class requests and decides its own stalls.
// Isochronous IN transfers, whatever the behaviour, get packets that cycle through full,
// empty, half, full and one-byte ones, their data the endpoint's pattern stream.
// With stallAfter set, the bulk IN request of that number stalls, and so do the stallCount - 1
// requests after it (counted per binding).
class EndpointBehaviours {
public:
    // The Disk behaviour needs its transport.
    EndpointBehaviours(DataBehaviour behaviour, std::optional<std::uint32_t> stallAfter,
                       std::uint32_t stallCount = 1, std::optional<BulkOnlyTransport> disk = std::nullopt);

    // The class requests that the behaviour answers itself; none for the others.
    std::optional<ControlAnswer> claim(const SetupPacket& setup);
    // A bus reset.
    void reset();

    // Counts a bulk IN request as it arrives; true for one that must stall.
    bool stallsBulkIn();
    // True when the behaviour stalls the IN transfer that it would answer now.
    bool stallsNextIn();
    // The data for an IN transfer of up to `length` bytes; none while there is none yet.
    std::optional<std::vector<std::uint8_t>> in(std::uint8_t endpoint, std::uint32_t length);
    void out(std::span<const std::uint8_t> data);
    // Packets for an isochronous IN transfer, each at most as long as its length asked.
    IsoOutcome isoIn(std::uint8_t endpoint, std::span<const IsoPacket> asked);

private:
    // Where each IN endpoint's stream has got to.
    struct Stream {
        std::uint64_t bytes = 0;
        std::uint64_t reports = 0;
        std::uint64_t isoPackets = 0;
    };

    std::vector<std::uint8_t> takeEchoed(std::uint32_t length);

    const DataBehaviour behaviour_;
    const std::optional<std::uint32_t> stallAfter_;
    const std::uint32_t stallCount_;
    std::uint32_t bulkInRequests_ = 0;
    std::deque<std::vector<std::uint8_t>> echoed_;
    // How much of the front packet earlier IN transfers took.
    std::size_t echoedTaken_ = 0;
    std::map<std::uint8_t, Stream> streams_;
    std::optional<BulkOnlyTransport> disk_;
};

}  // namespace fakeserver
