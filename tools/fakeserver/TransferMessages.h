#pragma once
// Built and read with the fake server's own codec (Message.h), never the client's, so that
// the tests check the client's layouts against an independent reading.

#include "fakeserver/Message.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace fakeserver {

// The message types of a bound device's transfers. Every reply carries the request context
// (header bytes 5 to 28, device address included) of its request unchanged, so that the client
// can match it to the transfer it started.
enum TransferMessageType : std::uint8_t {
    kControlTransfer = 13,
    kControlReply = 14,
    kBulkTransfer = 18,
    kBulkReply = 19,
    kResetDevice = 22,
    kClearHalt = 26,
    kClearHaltReply = 27,
    kIsoTransfer = 36,
    kIsoReply = 37,
    kPackedIsoReply = 76,
    // The same request as kIsoTransfer from newer clients, which take a packed reply.
    kIsoTransferForPackedReply = 77,
};

// Statuses of a reply; 0 and above mean success.
inline constexpr std::int32_t kStatusNoEndpoint = -2;
inline constexpr std::int32_t kStatusNoDevice = -19;
inline constexpr std::int32_t kStatusStall = -32;
// The status of an isochronous packet that never arrived.
inline constexpr std::int32_t kIsoPacketMissing = -121;

// The transfer kinds of a bulk or interrupt request.
inline constexpr std::uint32_t kKindInterrupt = 1;
inline constexpr std::uint32_t kKindBulk = 3;

inline constexpr std::uint8_t kEndpointDirectionIn = 0x80;

using RequestContext = std::array<std::uint8_t, kContextSize>;

RequestContext requestContext(const Message& message);

// The 8 bytes that open every control transfer.
struct SetupPacket {
    std::uint8_t requestType = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0;

    bool deviceToHost() const { return (requestType & kEndpointDirectionIn) != 0; }
    bool operator==(const SetupPacket&) const = default;
};

// The readers below return none for a message of another type or one too short for its
// fields; the spans point into the message.

struct ControlTransfer {
    SetupPacket setup;
    // The data stage of a host-to-device request; empty for the other direction.
    std::span<const std::uint8_t> data;
};
std::optional<ControlTransfer> parseControlTransfer(const Message& message);

struct BulkTransfer {
    std::uint8_t endpoint = 0;
    std::uint32_t kind = 0;
    // IN: the bytes asked for; OUT: the bytes carried.
    std::uint32_t length = 0;
    std::span<const std::uint8_t> data;

    bool in() const { return (endpoint & kEndpointDirectionIn) != 0; }
};
std::optional<BulkTransfer> parseBulkTransfer(const Message& message);

// The endpoint of a clear-halt request.
std::optional<std::uint8_t> parseClearHalt(const Message& message);

struct IsoPacket {
    std::uint32_t length = 0;
    std::uint32_t actualLength = 0;
    std::int32_t status = 0;
    bool operator==(const IsoPacket&) const = default;
};

// An isochronous request of either form; its OUT data holds the packets back to back, each
// its actual length long (which the reader checks).
struct IsoTransfer {
    std::uint8_t endpoint = 0;
    std::uint32_t totalLength = 0;
    std::vector<IsoPacket> packets;
    std::span<const std::uint8_t> data;

    bool in() const { return (endpoint & kEndpointDirectionIn) != 0; }
};
std::optional<IsoTransfer> parseIsoTransfer(const Message& message);

// Control reply: the request's setup packet, the status, and for a device-to-host request its
// data.
Message buildControlReply(const RequestContext& context, const SetupPacket& setup, std::int32_t status,
                          std::span<const std::uint8_t> data = {});
// Bulk or interrupt reply: the status, then an IN request's data.
Message buildBulkReply(const RequestContext& context, std::int32_t status, std::span<const std::uint8_t> data = {});
Message buildClearHaltReply(const RequestContext& context, std::int32_t result);

// What an isochronous transfer came to: a status (negative for a failure of the whole
// transfer), every packet with its actual length, and the IN packets' data back to back.
struct IsoOutcome {
    std::int32_t status = 0;
    std::vector<IsoPacket> packets;
    std::vector<std::uint8_t> data;
};

// The reply to kIsoTransfer. Its status is the failure, or the number of data bytes; when
// there are any, each packet's data lies at the start of its slot, slots as long as the
// packets' length fields.
Message buildIsoReply(const RequestContext& context, const IsoOutcome& outcome);
// The reply to kIsoTransferForPackedReply: the failure or the number of data bytes, the
// packets, then their data back to back.
Message buildPackedIsoReply(const RequestContext& context, const IsoOutcome& outcome);

}  // namespace fakeserver
