// The device side's transfer requests byte for byte, and the readers of the server's
// replies. Replies are read from buffers of exactly the size that arrived, so that a read
// beyond a message shows under AddressSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "qngadget/DescriptorWalk.h"
#include "net/MessageCatalogue.h"
#include "qngadget/ProtocolMessages.h"
#include "qngadget/TransferMessages.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using transfer::EndpointContext;
using transfer::SetupPacket;

constexpr std::uint32_t kAddress = 0x01020304;

// Encodes little-endian, lowest byte first, so le32(0x01020304) gives 04 03 02 01. The distinct
// bytes of kAddress make a byte-order slip show in every comparison.
Bytes le32(std::uint32_t value)
{
    return {std::uint8_t(value), std::uint8_t(value >> 8), std::uint8_t(value >> 16), std::uint8_t(value >> 24)};
}

// Joins the pieces in the order given; an empty piece adds nothing, so optional parts such as a
// missing data stage can be passed as {}.
Bytes concat(std::initializer_list<Bytes> pieces)
{
    Bytes bytes;
    for (const Bytes& piece : pieces)
        bytes.insert(bytes.end(), piece.begin(), piece.end());
    return bytes;
}

// Gives `times` copies of `piece` back to back; zero copies give an empty vector.
Bytes repeat(std::size_t times, const Bytes& piece)
{
    Bytes bytes;
    for (std::size_t i = 0; i < times; ++i)
        bytes.insert(bytes.end(), piece.begin(), piece.end());
    return bytes;
}

// Copies exactly size() bytes, so the comparison also catches a message that is too long or too
// short.
Bytes bytesOf(const Message& message)
{
    return {message.data(), message.data() + message.size()};
}

// Copies the span a reader handed back. With length 0 nothing is read, so a null data pointer is
// fine there.
Bytes bytesOf(const std::uint8_t* data, std::uint32_t length)
{
    return {data, data + length};
}

// A whole message as it goes over the connection: type, request word, endpoint tag,
// device address and payload length in the header, then the payload.
Bytes wireMessage(std::uint8_t type, std::uint32_t requestWord, std::uint32_t tag, std::uint32_t address,
                  const Bytes& payload)
{
    // The header is 33 bytes. The type sits at offset 0, followed by four zero bytes. The request
    // word is at 5, the tag at 9, twelve zero bytes follow, the address is at 25 and the payload
    // length is at 29. The payload starts at 33, which is why the short-message test subtracts 33.
    return concat({{type, 0, 0, 0, 0}, le32(requestWord), le32(tag), Bytes(12, 0), le32(address),
                   le32(static_cast<std::uint32_t>(payload.size())), payload});
}

// A received message in a buffer of exactly its size.
Message received(const Bytes& bytes)
{
    auto buffer = std::make_unique<std::uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), buffer.get());
    // Message::adopt takes the unique_ptr by move, so the Message receives the exact-sized buffer
    // rather than a larger one.
    return Message::adopt(std::move(buffer), static_cast<std::uint32_t>(bytes.size()));
}

// The eight setup bytes in USB order. wValue, wIndex and wLength are each written low byte first,
// so 0x0409 becomes 09 04.
Bytes setupBytes(const SetupPacket& setup)
{
    return {setup.bmRequestType,           setup.bRequest,
            std::uint8_t(setup.wValue),    std::uint8_t(setup.wValue >> 8),
            std::uint8_t(setup.wIndex),    std::uint8_t(setup.wIndex >> 8),
            std::uint8_t(setup.wLength),   std::uint8_t(setup.wLength >> 8)};
}

// True when the span lies wholly between the message's first byte and one past its last. A span
// that ends exactly at the message end counts as inside.
bool insideMessage(const Message& message, const std::uint8_t* data, std::uint32_t length)
{
    // An empty span reads nothing, so its pointer is not checked at all; a reader may return null
    // or any address with length 0.
    if (length == 0)
        return true;
    return data >= message.data() && data + length <= message.data() + message.size();
}

// --- Requests ---------------------------------------------------------------------------

TEST(TransferRequests, ControlTransferCarriesTheSetupAndOnlyAHostToDeviceDataStage)
{
    struct Case {
        std::string name;
        SetupPacket setup;
        Bytes data;
    };
    // The first case has wLength 0x12 but no data, because a device-to-host request sends none.
    // The last has wLength 0 and no data stage at all.
    const Case cases[] = {
        {"device-to-host GET_DESCRIPTOR", {0x80, 6, 0x0100, 0x0000, 0x0012}, {}},
        {"host-to-device with a data stage", {0x21, 9, 0x0200, 0x0001, 3}, {0xaa, 0xbb, 0xcc}},
        {"host-to-device SET_CONFIGURATION, wLength 0", {0x00, 9, 0x0001, 0x0000, 0}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Message message = transfer::buildControlTransfer(kAddress, c.setup, c.data.data(),
                                                               static_cast<std::uint32_t>(c.data.size()));
        // The payload is eight zero bytes, then the setup, then any host-to-device data; the
        // request word and tag stay 0.
        EXPECT_EQ(bytesOf(message),
                  wireMessage(MSG_CONTROL_TRANSFER, 0, 0, kAddress, concat({Bytes(8, 0), setupBytes(c.setup), c.data})));
    }
}

TEST(TransferRequests, BulkAndInterruptRequestsNameTheEndpointKindAndLength)
{
    // The context fields are address, tag and endpoint address. The tag appears in the header, and
    // 0x81 is IN endpoint 1.
    const EndpointContext in{kAddress, 7, 0x81};
    // The request word 1 marks IN. The payload is the endpoint, one zero byte, the kind as a
    // 32-bit word, then the length wanted. The expected bytes put 3 on the wire for kKindBulk and
    // 1 for kKindInterrupt.
    EXPECT_EQ(bytesOf(transfer::buildBulkIntInRequest(in, transfer::kKindBulk, 512)),
              wireMessage(MSG_BULK_INT_TRANSFER, 1, 7, kAddress, concat({le32(0x81), {0}, le32(3), le32(512)})));

    const EndpointContext out{kAddress, 8, 0x02};
    const Bytes data{9, 8, 7};
    // An OUT has request word 0 and is followed by the data itself. Its length field is the byte
    // count, here 3.
    EXPECT_EQ(bytesOf(transfer::buildBulkIntOut(out, transfer::kKindInterrupt, data.data(), 3)),
              wireMessage(MSG_BULK_INT_TRANSFER, 0, 8, kAddress, concat({le32(0x02), {0}, le32(1), le32(3), data})));
    // A zero-length packet is a transfer of its own.
    EXPECT_EQ(bytesOf(transfer::buildBulkIntOut(out, transfer::kKindBulk, nullptr, 0)),
              wireMessage(MSG_BULK_INT_TRANSFER, 0, 8, kAddress, concat({le32(0x02), {0}, le32(3), le32(0)})));
}

TEST(TransferRequests, ClearHaltNamesTheEndpointAndResetOnlyTheDevice)
{
    // The payload is only the endpoint address, and the tag comes from the context.
    EXPECT_EQ(bytesOf(transfer::buildClearHalt({kAddress, 7, 0x81})),
              wireMessage(MSG_CLEAR_HALT, 0, 7, kAddress, le32(0x81)));
    // The reset takes no endpoint, so tag and payload are empty and only the address identifies
    // the device.
    EXPECT_EQ(bytesOf(transfer::buildResetDevice(kAddress)), wireMessage(MSG_RESET_DEVICE, 0, 0, kAddress, {}));
}

// A high-bandwidth endpoint announces extra transactions above bit 10 of wMaxPacketSize;
// a packet still holds no more than the low 11 bits say.
TEST(TransferRequests, IsoInRequestAsksForTenPacketsOfTheEndpointsPacketSize)
{
    // The configuration's total length 25 is 9 + 9 + 7, covering all three descriptors. The
    // endpoint's bmAttributes 0x05 has low bits 01, which means isochronous.
    const Bytes descriptors = {9,    2,    25, 0, 1, 1, 0, 0x80, 50, // configuration 1
                               9,    4,    0,  0, 1, 0xff, 0, 0, 0,  // interface 0, one endpoint
                               7,    5,    0x83, 0x05, 0x00, 0x14, 1}; // iso IN, wMaxPacketSize 0x1400
    // The walk reads straight from the test vector, which must outlive block and the results
    // below.
    const usbdesc::DescriptorBlock block{descriptors.data(), descriptors.size()};
    const auto configuration = usbdesc::findConfiguration(block, 1);
    ASSERT_TRUE(configuration);
    const auto interface = usbdesc::findInterface(block, *configuration, 0, 0);
    ASSERT_TRUE(interface);
    const auto endpoints = usbdesc::interfaceEndpoints(block, *configuration, *interface);
    ASSERT_EQ(endpoints.size(), 1u);

    // The endpoint gives 0x1400 & 0x7ff = 0x400, which is 1024. The bits above (0x1400 >> 11 = 2)
    // do not enlarge a packet.
    const Message request = transfer::buildIsoInRequest({kAddress, 5, 0x83}, endpoints[0].maxPacketSize());
    // The request asks for 10 * 1024 = 10240 bytes in total. The zero word is followed by the
    // packet count 10, and then each descriptor is (1024, 0, 0). An IN request carries no data
    // area.
    EXPECT_EQ(bytesOf(request),
              wireMessage(MSG_ISO_TRANSFER, 1, 5, kAddress,
                          concat({le32(0x83), {0}, le32(10 * 1024), le32(0), le32(10),
                                  repeat(10, concat({le32(1024), le32(0), le32(0)}))})));
}

TEST(TransferRequests, IsoOutCarriesThePacketsBackToBackAndMarksExactlyTheEmptyOnes)
{
    // Slots 1 and 3 to 8 stay empty, so seven packets must carry the empty-packet status.
    std::vector<Bytes> packets(10);
    packets[0] = {1, 2, 3};
    packets[2] = {4, 5};
    packets[9] = {6};
    Bytes descriptors;
    for (const Bytes& packet : packets) {
        const auto length = static_cast<std::uint32_t>(packet.size());
        // An empty packet is marked by status, not by length alone; any packet with bytes has
        // status 0.
        const std::int32_t status = packet.empty() ? transfer::kIsoEmptyPacketStatus : 0;
        descriptors = concat({descriptors, le32(length), le32(length), le32(static_cast<std::uint32_t>(status))});
    }
    // The total after the zero byte is 3 + 2 + 1 = 6. The data area holds only the six bytes
    // themselves, with no gaps for empty slots.
    EXPECT_EQ(bytesOf(transfer::buildIsoOut({kAddress, 6, 0x03}, packets)),
              wireMessage(MSG_ISO_TRANSFER, 0, 6, kAddress,
                          concat({le32(0x03), {0}, le32(6), le32(0), le32(10), descriptors, {1, 2, 3, 4, 5, 6}})));
}

// The request describes ten packets whatever it is given, and its lengths add up.
TEST(TransferRequests, IsoOutAlwaysDescribesTenPackets)
{
    // A padding descriptor is zero length with the empty-packet status, the same as an empty
    // packet given by the caller.
    const Bytes emptyPacket = concat({le32(0), le32(0), le32(static_cast<std::uint32_t>(transfer::kIsoEmptyPacketStatus))});
    const Bytes twoBytePacket = concat({le32(2), le32(2), le32(0)});

    // With three packets of 2 bytes, seven empty descriptors pad the count to 10. The total is 3 *
    // 2 = 6.
    const std::vector<Bytes> three(3, Bytes{7, 7});
    EXPECT_EQ(bytesOf(transfer::buildIsoOut({kAddress, 6, 0x03}, three)),
              wireMessage(MSG_ISO_TRANSFER, 0, 6, kAddress,
                          concat({le32(0x03), {0}, le32(6), le32(0), le32(10), repeat(3, twoBytePacket),
                                  repeat(7, emptyPacket), Bytes(6, 7)})));

    // With eleven packets the eleventh, {8, 8, 8}, is dropped. The total is 10 * 2 = 20, and no 8
    // appears in the data.
    std::vector<Bytes> eleven(10, Bytes{7, 7});
    eleven.push_back({8, 8, 8});
    EXPECT_EQ(bytesOf(transfer::buildIsoOut({kAddress, 6, 0x03}, eleven)),
              wireMessage(MSG_ISO_TRANSFER, 0, 6, kAddress,
                          concat({le32(0x03), {0}, le32(20), le32(0), le32(10), repeat(10, twoBytePacket),
                                  Bytes(20, 7)})));
}

// --- Replies ----------------------------------------------------------------------------

TEST(TransferReplies, ControlReplyCarriesTheSetupStatusAndNoMoreDataThanArrived)
{
    // wLength 0x00ff is far larger than the 3 bytes the reply carries; the reader must not trust
    // it.
    const SetupPacket setup{0x80, 6, 0x0200, 0x0409, 0x00ff};
    const Message reply = received(
        wireMessage(MSG_CONTROL_TRANSFER_ACK, 0, 0, kAddress, concat({setupBytes(setup), le32(3), le32(3), {7, 8, 9}})));
    // The reply payload is the echoed setup, the status, the data length, then the data, so 16
    // fixed bytes precede the data.
    const auto read = transfer::readControlReply(reply);
    ASSERT_TRUE(read);
    EXPECT_EQ(setupBytes(read->setup), setupBytes(setup));
    EXPECT_EQ(read->status, 3);
    EXPECT_EQ(bytesOf(read->data, read->dataLength), (Bytes{7, 8, 9}));

    // The length field says 255, but only 3 bytes follow; the reader clips to what arrived.
    const Message overstated = received(
        wireMessage(MSG_CONTROL_TRANSFER_ACK, 0, 0, kAddress, concat({setupBytes(setup), le32(3), le32(255), {7, 8, 9}})));
    const auto clipped = transfer::readControlReply(overstated);
    ASSERT_TRUE(clipped);
    EXPECT_EQ(bytesOf(clipped->data, clipped->dataLength), (Bytes{7, 8, 9}));

    // This stalled reply ends right after its length field, so its payload is exactly the 16 fixed
    // bytes.
    const Message stalled = received(wireMessage(MSG_CONTROL_TRANSFER_ACK, 0, 0, kAddress,
                                                 concat({setupBytes(setup), le32(static_cast<std::uint32_t>(-32)), le32(0)})));
    const auto stall = transfer::readControlReply(stalled);
    ASSERT_TRUE(stall);
    // A status of -32 reads back as kStatusStalled.
    EXPECT_EQ(stall->status, transfer::kStatusStalled);
    EXPECT_EQ(stall->dataLength, 0u);
}

TEST(TransferReplies, BulkReplyDataIsTheStatusBytesThatArrived)
{
    struct Case {
        std::string name;
        std::uint32_t requestWord;
        std::int32_t status;
        Bytes carried;
        Bytes data;
    };
    // The IN data length is the status, cut to the bytes present. A status of 10 with 4 bytes
    // gives 4, and a negative stall status gives none. The OUT status 512 counts bytes written,
    // and its reply carries no data.
    const Case cases[] = {
        {"IN with its data", 1, 4, {1, 2, 3, 4}, {1, 2, 3, 4}},
        {"IN claiming more than arrived", 1, 10, {1, 2, 3, 4}, {1, 2, 3, 4}},
        {"IN zero-length packet", 1, 0, {}, {}},
        {"IN stalled", 1, transfer::kStatusStalled, {}, {}},
        {"OUT written", 0, 512, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The payload is a 4-byte status followed by whatever bytes were carried.
        const Message reply = received(wireMessage(MSG_BULK_INT_TRANSFER_ACK, c.requestWord, 7, kAddress,
                                                   concat({le32(static_cast<std::uint32_t>(c.status)), c.carried})));
        const auto read = transfer::readBulkIntReply(reply);
        ASSERT_TRUE(read);
        // The direction comes from the header's request word, not from the payload.
        EXPECT_EQ(read->in, c.requestWord != 0);
        EXPECT_EQ(read->tag, 7u);
        EXPECT_EQ(read->status, c.status);
        EXPECT_EQ(bytesOf(read->data, read->dataLength), c.data);
    }

    // A clear-halt reply's payload is just a signed result, so 0xffffffb9 reads back as -71; the
    // tag comes from the header.
    const auto clearHalt = transfer::readClearHaltReply(
        received(wireMessage(MSG_CLEAR_HALT_ACK, 0, 9, kAddress, le32(static_cast<std::uint32_t>(-71)))));
    ASSERT_TRUE(clearHalt);
    EXPECT_EQ(clearHalt->tag, 9u);
    EXPECT_EQ(clearHalt->result, -71);
}

// Every size from an empty buffer up, with fill bytes that make each length and status field
// (the header's payload length among them) small, large or negative: a reader answers none
// without its fixed fields in the payload that arrived, no longer than the header says nor
// than the buffer holds, and never points beyond the message.
TEST(TransferReplies, NoReaderReadsBeyondAShortMessage)
{
    // 0x00 makes every length zero, and 0x01 makes lengths small. 0x7f makes them large and
    // positive, and 0xff makes them read as -1 when signed.
    for (const std::uint8_t fill : {0x00, 0x01, 0x7f, 0xff}) {
        for (std::uint32_t size = 0; size <= 200; ++size) {
            SCOPED_TRACE("fill " + std::to_string(fill) + ", " + std::to_string(size) + " bytes");
            const Message message = received(Bytes(size, fill));
            // Each byte of a length field equals fill, so the field reads as fill repeated. For
            // example, 0x7f gives 0x7f7f7f7f.
            const std::uint32_t lengthField = fill * 0x01010101u;
            // This counts the payload bytes both declared and present. With fill 0x01 and 60 bytes
            // it is min(0x01010101, 27) = 27. Below 33 bytes there is no whole header, so the
            // payload is 0.
            const std::uint32_t payload = size < 33 ? 0 : std::min(lengthField, size - 33);

            const auto control = transfer::readControlReply(message);
            // The control reply needs 8 setup bytes plus a 4-byte status and a 4-byte length,
            // which makes 16.
            EXPECT_EQ(control.has_value(), payload >= 16);
            if (control) {
                EXPECT_TRUE(insideMessage(message, control->data, control->dataLength));
            }

            const auto bulk = transfer::readBulkIntReply(message);
            // The bulk, clear-halt and iso readers each need only the 4-byte status.
            EXPECT_EQ(bulk.has_value(), payload >= 4);
            if (bulk) {
                EXPECT_TRUE(insideMessage(message, bulk->data, bulk->dataLength));
            }

            EXPECT_EQ(transfer::readClearHaltReply(message).has_value(), payload >= 4);

            // An IN reply too short for its ten packet descriptors carries no packets.
            const auto iso = transfer::readIsoReply(message);
            EXPECT_EQ(iso.has_value(), payload >= 4);
            // The 132 bytes are the 4-byte status, 8 bytes, and ten 12-byte descriptors: 4 + 8 +
            // 120.
            if (iso && payload < 132) {
                EXPECT_TRUE(iso->packets.empty());
            }
            if (iso) {
                for (const transfer::IsoPacketData& packet : iso->packets)
                    EXPECT_TRUE(insideMessage(message, packet.data, packet.length));
            }
        }
    }
}

// --- Isochronous replies ------------------------------------------------------------------

struct IsoSlot {
    // The slot size, which fixes where the next packet starts in the slot layout.
    std::uint32_t length;
    // The bytes the device filled within the slot.
    std::uint32_t actual;
};

// A reply to an IN request for ten packets: the status, 8 bytes, the ten packet
// descriptors, then the data area.
Bytes isoInReply(std::uint8_t type, std::int32_t status, const std::vector<IsoSlot>& slots, const Bytes& data)
{
    // The third word of each descriptor is written 0, which is a zero status.
    Bytes descriptors;
    for (const IsoSlot& slot : slots)
        descriptors = concat({descriptors, le32(slot.length), le32(slot.actual), le32(0)});
    // Request word 1 marks IN and tag 5 is set; the status word starts the payload.
    return wireMessage(type, 1, 5, kAddress,
                       concat({le32(static_cast<std::uint32_t>(status)), Bytes(8, 0), descriptors, data}));
}

// Ten slots of 4 bytes with 4, 0, 1 and 4 bytes in the first four.
const std::vector<IsoSlot> kSlots = {{4, 4}, {4, 0}, {4, 1}, {4, 4}, {4, 0}, {4, 0}, {4, 0}, {4, 0}, {4, 0}, {4, 0}};
// The data back to back, 4 + 0 + 1 + 4 = 9 bytes, each packet taking only its actual length.
const Bytes kPackedData = {1, 2, 3, 4, 5, 6, 7, 8, 9};
// Each slot takes its full 4 bytes, 40 bytes in all, and unused bytes are zero padding.
const Bytes kSlotData = concat({{1, 2, 3, 4}, Bytes(4, 0), {5, 0, 0, 0}, {6, 7, 8, 9}, Bytes(24, 0)});

std::vector<Bytes> packetsOf(const Message& message)
{
    // If the reply fails to read, the failure is recorded and an empty list comes back, so the
    // caller's comparison also fails without stopping the test.
    const auto reply = transfer::readIsoReply(message);
    EXPECT_TRUE(reply);
    std::vector<Bytes> packets;
    if (reply)
        for (const transfer::IsoPacketData& packet : reply->packets)
            packets.push_back(bytesOf(packet.data, packet.length));
    return packets;
}

TEST(IsoReplies, BothDataLayoutsGiveTheSamePackets)
{
    // Ten packets come back, one per descriptor, each cut to its actual length, including the
    // empty ones.
    const std::vector<Bytes> expected = {{1, 2, 3, 4}, {}, {5}, {6, 7, 8, 9}, {}, {}, {}, {}, {}, {}};

    EXPECT_EQ(packetsOf(received(isoInReply(MSG_ISO_TRANSFER_ACK, 9, kSlots, kSlotData))), expected) << "slots";
    EXPECT_EQ(packetsOf(received(isoInReply(MSG_ISO_TRANSFER_ACK, 9, kSlots, kPackedData))), expected)
        << "back to back";

    Message converted = received(isoInReply(MSG_ISO_TRANSFER_ACK_PACKED, 9, kSlots, kPackedData));
    // The packed ACK type is converted in place, after which the ordinary reader handles it like
    // an unpacked reply.
    ASSERT_TRUE(protocol::convertPackedIsoAck(converted));
    EXPECT_EQ(packetsOf(converted), expected) << "converted packed reply";
}

TEST(IsoReplies, PacketsBeyondATruncatedDataAreaAreLeftOut)
{
    // Six packed bytes cover packets 0 to 2, which use 4 + 0 + 1 = 5 bytes. Packet 3 needs 4 bytes
    // but only 1 remains, so it and every later packet are dropped.
    const Bytes truncated(kPackedData.begin(), kPackedData.begin() + 6);
    EXPECT_EQ(packetsOf(received(isoInReply(MSG_ISO_TRANSFER_ACK, 9, kSlots, truncated))),
              (std::vector<Bytes>{{1, 2, 3, 4}, {}, {5}}));
}

TEST(IsoReplies, AnActualLengthBeyondItsSlotIsCutToTheSlot)
{
    // The slots are 2 bytes each, 20 bytes in all. Slot 0 claims 3 actual bytes, one more than the
    // slot holds.
    std::vector<IsoSlot> slots(10, IsoSlot{2, 0});
    slots[0] = {2, 3};
    // The 3 and 4 belong to slot 1, so reading slot 0's claimed 3 bytes would wrongly take the 3.
    const Bytes data = concat({{1, 2}, {3, 4}, Bytes(16, 0)});
    const std::vector<Bytes> packets = packetsOf(received(isoInReply(MSG_ISO_TRANSFER_ACK, 3, slots, data)));
    ASSERT_EQ(packets.size(), 10u);
    EXPECT_EQ(packets[0], (Bytes{1, 2}));
}

// Only an IN reply with data has packets to hand on; the others carry just their status.
TEST(IsoReplies, OutAndFailedRepliesCarryNoPackets)
{
    // The status -71 means failure. The data area is present, but no packets are handed on.
    const auto failed = transfer::readIsoReply(received(isoInReply(MSG_ISO_TRANSFER_ACK, -71, kSlots, kSlotData)));
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->in);
    EXPECT_EQ(failed->status, -71);
    EXPECT_TRUE(failed->packets.empty());

    Bytes outBytes = isoInReply(MSG_ISO_TRANSFER_ACK, 9, kSlots, kSlotData);
    // Byte 5 is the low byte of the request word, so 1 becomes 0 and marks OUT while the rest
    // stays the same.
    outBytes[5] = 0; // request word: OUT
    const auto out = transfer::readIsoReply(received(outBytes));
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->in);
    EXPECT_EQ(out->tag, 5u);
    EXPECT_EQ(out->status, 9);
    EXPECT_TRUE(out->packets.empty());
}

} // namespace
