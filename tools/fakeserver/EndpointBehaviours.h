#pragma once

#include "fakeserver/BulkOnlyTransport.h"
#include "fakeserver/ControlRequests.h"
#include "fakeserver/Device.h"
#include "fakeserver/SourcePattern.h"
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
// - SourceSink: IN transfers get the length asked of the device's pattern (SourcePattern.h);
//   OUT data is checked against the pattern and dropped. Vendor request 0x5b writes up to
//   4096 bytes into a buffer of the device and 0x5c reads them back (wValue and wIndex 0),
//   so that a host can test control transfers with data stages.
// - Reports: IN transfers get the next 8-byte input report (a counter in byte 0, then bytes
//   1 to 7), cut to the length asked; OUT data is taken and dropped. The behaviour answers the
//   HID requests for the report descriptor and SET_IDLE.
// - Disk: the bulk endpoints carry Bulk-Only Transport to the disk (BulkOnlyTransport.h),
//   which also answers the mass-storage class requests and decides its own stalls.
// Isochronous IN transfers get packets of the pattern: whole ones for SourceSink, and for the
// other behaviours packets that cycle through full, empty, half, full and one-byte ones.
// Isochronous OUT data is taken, and checked against the pattern for SourceSink.
// With stallAfter set, the bulk IN request of that number stalls, and so do the stallCount - 1
// requests after it (counted per binding).
class EndpointBehaviours {
public:
    // The Disk behaviour needs its transport.
    EndpointBehaviours(DataBehaviour behaviour, SourcePattern pattern, std::optional<std::uint32_t> stallAfter,
                       std::uint32_t stallCount = 1, std::optional<BulkOnlyTransport> disk = std::nullopt);

    // The class and vendor requests that the behaviour answers itself, given a host-to-device
    // request's data stage; none for the others.
    std::optional<ControlAnswer> claim(const SetupPacket& setup, std::span<const std::uint8_t> data);
    // A bus reset.
    void reset();

    // Counts a bulk IN request as it arrives; true for one that must stall.
    bool stallsBulkIn();
    // True when the behaviour stalls the IN transfer that it would answer now.
    bool stallsNextIn();
    // The data for an IN transfer of up to `length` bytes; none while there is none yet.
    std::optional<std::vector<std::uint8_t>> in(const EndpointInfo& endpoint, std::uint32_t length);
    // Takes an OUT transfer; for SourceSink, the first of its bytes that is off the pattern.
    std::optional<PatternMismatch> out(const EndpointInfo& endpoint, std::span<const std::uint8_t> data);
    // Packets for an isochronous IN transfer, each at most as long as its length asked.
    IsoOutcome isoIn(const EndpointInfo& endpoint, std::span<const IsoPacket> asked);
    // Takes an isochronous OUT transfer; for SourceSink, the first byte of its data (the
    // packets back to back) that is off the pattern.
    std::optional<PatternMismatch> isoOut(const EndpointInfo& endpoint, const IsoTransfer& transfer);

private:
    // Where each IN endpoint's stream has got to.
    struct Stream {
        std::uint64_t reports = 0;
        std::uint64_t isoPackets = 0;
    };

    std::vector<std::uint8_t> takeEchoed(std::uint32_t length);
    std::optional<ControlAnswer> controlTest(const SetupPacket& setup, std::span<const std::uint8_t> data);

    const DataBehaviour behaviour_;
    const SourcePattern pattern_;
    const std::optional<std::uint32_t> stallAfter_;
    const std::uint32_t stallCount_;
    std::uint32_t bulkInRequests_ = 0;
    std::deque<std::vector<std::uint8_t>> echoed_;
    // How much of the front packet earlier IN transfers took.
    std::size_t echoedTaken_ = 0;
    std::map<std::uint8_t, Stream> streams_;
    // What vendor request 0x5b wrote last, for 0x5c to read back.
    std::vector<std::uint8_t> controlBuffer_;
    std::optional<BulkOnlyTransport> disk_;
};

}  // namespace fakeserver
