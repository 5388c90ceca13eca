#pragma once
// The messages of the presented device's transfers: the requests that the device side
// sends for each control, bulk, interrupt and isochronous transfer, clear-halt and bus
// reset, and the readers of the server's replies. Pure functions over wire messages; a
// reader never reads beyond its message and returns none when the fixed fields are missing.

#include <cstdint>
#include <optional>
#include <vector>

#include "net/WireMessage.h"

namespace transfer {

// The 8 bytes that open every control transfer.
struct SetupPacket {
    std::uint8_t bmRequestType = 0;
    std::uint8_t bRequest = 0;
    std::uint16_t wValue = 0;
    std::uint16_t wIndex = 0;
    std::uint16_t wLength = 0;

    // The packet as the device controller hands it over.
    static SetupPacket fromBytes(const std::uint8_t (&bytes)[8]);
    bool deviceToHost() const { return (bmRequestType & 0x80) != 0; }
    // The standard requests that change the enabled endpoints.
    bool setsConfiguration() const { return bmRequestType == 0x00 && bRequest == 9; }
    bool setsInterface() const { return bmRequestType == 0x01 && bRequest == 11; }
};

// The header fields that name the endpoint of a request and the request itself; the server
// hands them back in its reply.
struct EndpointContext {
    std::uint32_t deviceAddress = 0;
    std::uint32_t tag = 0;              // names the endpoint; 0 for endpoint 0 and the reset
    std::uint8_t endpointAddress = 0;   // bEndpointAddress
    std::uint64_t sequence = 0;         // numbers the endpoint's requests (SentRequests.h)
};

// The transfer kinds of a bulk or interrupt transfer.
inline constexpr std::uint32_t kKindBulk = 3;
inline constexpr std::uint32_t kKindInterrupt = 1;

// Packets per isochronous transfer.
inline constexpr std::uint32_t kIsoPackets = 10;
// The status of an empty isochronous OUT packet.
inline constexpr std::int32_t kIsoEmptyPacketStatus = -121;
// The status of a stalled endpoint.
inline constexpr std::int32_t kStatusStalled = -32;

// --- Requests ---------------------------------------------------------------------------

// 13: the setup packet, and for a host-to-device request its data stage.
Message buildControlTransfer(std::uint32_t deviceAddress, const SetupPacket& setup,
                             const std::uint8_t* data, std::uint32_t length);
// 18 asking for `length` bytes of an IN endpoint.
Message buildBulkIntInRequest(const EndpointContext& endpoint, std::uint32_t kind, std::uint32_t length);
// 18 carrying the data of an OUT endpoint.
Message buildBulkIntOut(const EndpointContext& endpoint, std::uint32_t kind, const std::uint8_t* data,
                        std::uint32_t length);
// 26 for a halted endpoint.
Message buildClearHalt(const EndpointContext& endpoint);
// 22: the host reset the bus.
Message buildResetDevice(std::uint32_t deviceAddress);
// 36 asking for ten packets of `packetSize` bytes.
Message buildIsoInRequest(const EndpointContext& endpoint, std::uint32_t packetSize);
// 36 carrying ten packets read from an OUT endpoint (the first ten given, padded with empty
// packets).
Message buildIsoOut(const EndpointContext& endpoint, const std::vector<std::vector<std::uint8_t>>& packets);

// --- Replies ----------------------------------------------------------------------------

// 14. `data` points into the message and holds no more than the message does.
struct ControlReply {
    SetupPacket setup;
    std::int32_t status = 0;
    const std::uint8_t* data = nullptr;
    std::uint32_t dataLength = 0;
};
std::optional<ControlReply> readControlReply(const Message& message);

// 19. For an IN reply with status 0 or more, `data` holds the data (no more than the
// message does).
struct BulkIntReply {
    bool in = false;
    std::uint32_t tag = 0;      // of the request
    std::uint64_t sequence = 0; // of the request
    std::int32_t status = 0;
    const std::uint8_t* data = nullptr;
    std::uint32_t dataLength = 0;
};
std::optional<BulkIntReply> readBulkIntReply(const Message& message);

// 27.
struct ClearHaltReply {
    std::uint32_t tag = 0;      // of the request
    std::uint64_t sequence = 0; // of the request
    std::int32_t result = 0;
};
std::optional<ClearHaltReply> readClearHaltReply(const Message& message);

// 37, with its ten packets. A server lays the packets' data out either each at the start
// of its slot (slot i after the length fields of packets 0..i-1, as a converted packed
// reply is) or back to back by actual length; the reader takes the layout that the data
// area's size shows and leaves out packets whose data would lie beyond the message.
struct IsoPacketData {
    const std::uint8_t* data = nullptr;
    std::uint32_t length = 0;
};
struct IsoReply {
    bool in = false;
    std::uint32_t tag = 0;      // of the request
    std::uint64_t sequence = 0; // of the request
    std::int32_t status = 0;
    std::vector<IsoPacketData> packets; // filled for IN replies with status above 0
};
std::optional<IsoReply> readIsoReply(const Message& message);

} // namespace transfer
