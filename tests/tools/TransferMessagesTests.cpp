/*
 * Checks the fake server's transfer-message code against byte layouts built by hand. The tests
 * read a request's context, build control, bulk, clear-halt and both forms of isochronous reply,
 * parse each request type, and reject requests that are truncated, mislabelled or carry an
 * oversized field. Requests come from the transfertest builders. Replies are compared byte for
 * byte with expected(), which writes a context of all-distinct bytes into a testclient header, so
 * a context byte copied to the wrong place shows up.
 */
#include "TransferRequests.h"

#include "fakeserver/TransferMessages.h"

#include <gtest/gtest.h>

#include <numeric>

using namespace transfertest;
using fakeserver::IsoOutcome;
using fakeserver::Message;

namespace {

// Every byte of the context different, so that a reply shows each one copied to its place.
fakeserver::RequestContext everyContextByte()
{
    fakeserver::RequestContext context{};
    // Counts up from 0xa0 (0xa0, 0xa1, ...), so no two context bytes are equal and a shifted copy
    // cannot pass.
    std::iota(context.begin(), context.end(), std::uint8_t{0xa0});
    return context;
}

Bytes withContext(Bytes message)
{
    const auto context = everyContextByte();
    // Overwrites the header in place from offset 5, which ends before the payload length field at
    // offset 29 that cut() rewrites. The message must already be that long.
    std::copy(context.begin(), context.end(), message.begin() + 5);
    return message;
}

// The whole reply as it should be: the context, the payload length, then the payload.
Bytes expected(std::uint8_t type, const Bytes& payload)
{
    // testclient::message sets the type and payload length. Only the context bytes are then filled
    // in.
    return withContext(testclient::message(type, payload));
}

Message messageOf(const Bytes& bytes)
{
    return Message{bytes};
}

TEST(FakeServerTransferMessages, TheContextOfARequestIsItsHeaderBytesFiveToTwentyEight)
{
    // A type-18 header with a 13-byte payload, the size of a bulk request's fields. The context is
    // read without looking at the payload.
    const Bytes request = withContext(testclient::message(18, Bytes(13, 0)));
    EXPECT_EQ(fakeserver::requestContext(messageOf(request)), everyContextByte());
}

TEST(FakeServerTransferMessages, ControlReplyCarriesTheSetupStatusAndData)
{
    const fakeserver::SetupPacket setup{0x80, 6, 0x0100, 0x0409, 0x0012};
    const Message reply = fakeserver::buildControlReply(everyContextByte(), setup, 3, Bytes{7, 8, 9});
    // wValue 0x0100, wIndex 0x0409 and wLength 0x0012 are laid out low byte first: 00 01, 09 04,
    // 12 00.
    const Bytes setupBytes{0x80, 6, 0x00, 0x01, 0x09, 0x04, 0x12, 0x00};
    // After the setup come the status word and then the data length word, both 3 here. The stall
    // case below tells them apart: status -32, length 0.
    EXPECT_EQ(reply.bytes, expected(14, concat({setupBytes, le32(3), le32(3), {7, 8, 9}})));

    const Message stall = fakeserver::buildControlReply(everyContextByte(), setup, fakeserver::kStatusStall);
    EXPECT_EQ(stall.bytes, expected(14, concat({setupBytes, le32(-32), le32(0)})));
}

TEST(FakeServerTransferMessages, BulkAndClearHaltRepliesCarryTheStatusFirst)
{
    // A bulk reply (type 19) is the status word, then any data. The failure case that follows has
    // only the status.
    EXPECT_EQ(fakeserver::buildBulkReply(everyContextByte(), 2, Bytes{0x55, 0x66}).bytes,
              expected(19, concat({le32(2), {0x55, 0x66}})));
    EXPECT_EQ(fakeserver::buildBulkReply(everyContextByte(), -32).bytes, expected(19, le32(-32)));
    EXPECT_EQ(fakeserver::buildClearHaltReply(everyContextByte(), 0).bytes, expected(27, le32(0)));
}

// One 12-byte isochronous packet descriptor: requested length, actual length, status.
Bytes packet(std::uint32_t length, std::uint32_t actual, std::int32_t status)
{
    return concat({le32(length), le32(actual), le32(static_cast<std::uint32_t>(status))});
}

// Three packets of 4 bytes asked for: one full, one empty, one of a single byte.
IsoOutcome threePackets()
{
    // Status 0, three descriptors {length, actual, status}, and 5 data bytes, which is the sum of
    // the actual lengths 4 + 0 + 1.
    return {0, {{4, 4, 0}, {4, 0, 0}, {4, 1, 0}}, {1, 2, 3, 4, 5}};
}

TEST(FakeServerTransferMessages, IsoReplyPutsEachPacketAtTheStartOfItsSlot)
{
    const Bytes descriptors = concat({packet(4, 4, 0), packet(4, 0, 0), packet(4, 1, 0)});
    // The first word is 5, the data size. Then come 8 zero bytes and the descriptors. Each packet
    // starts its own 4-byte slot: {1,2,3,4}, four zeros for the empty packet, then {5,0,0,0}, so
    // 12 bytes in all.
    EXPECT_EQ(fakeserver::buildIsoReply(everyContextByte(), threePackets()).bytes,
              expected(37, concat({le32(5), Bytes(8, 0), descriptors, {1, 2, 3, 4}, Bytes(4, 0), {5, 0, 0, 0}})));

    // Without data (an OUT transfer, or IN packets all empty) and on failure there is no data area.
    IsoOutcome none{0, {{4, 4, 0}}, {}};
    // The descriptor claims 4 actual bytes, but with no data the first word is 0 and no slots
    // follow.
    EXPECT_EQ(fakeserver::buildIsoReply(everyContextByte(), none).bytes,
              expected(37, concat({le32(0), Bytes(8, 0), packet(4, 4, 0)})));
    IsoOutcome failed{-19, {{4, 0, -19}}, {}};
    EXPECT_EQ(fakeserver::buildIsoReply(everyContextByte(), failed).bytes,
              expected(37, concat({le32(-19), Bytes(8, 0), packet(4, 0, -19)})));
}

TEST(FakeServerTransferMessages, PackedIsoReplyPutsThePacketsBackToBack)
{
    const Bytes descriptors = concat({packet(4, 4, 0), packet(4, 0, 0), packet(4, 1, 0)});
    // The packed form (type 76) has the same header and descriptors, followed only by the 5 data
    // bytes with no padding.
    EXPECT_EQ(fakeserver::buildPackedIsoReply(everyContextByte(), threePackets()).bytes,
              expected(76, concat({le32(5), Bytes(8, 0), descriptors, {1, 2, 3, 4, 5}})));
    IsoOutcome failed{-19, {{4, 0, -19}}, {}};
    EXPECT_EQ(fakeserver::buildPackedIsoReply(everyContextByte(), failed).bytes,
              expected(76, concat({le32(-19), Bytes(8, 0), packet(4, 0, -19)})));
}

TEST(FakeServerTransferMessages, ReadsControlTransfers)
{
    // An IN setup (0x80) yields no data even though wLength is 0xff.
    const auto in = fakeserver::parseControlTransfer(messageOf(control(1, setup(0x80, 6, 0x0200, 0, 0x00ff))));
    ASSERT_TRUE(in);
    EXPECT_EQ(in->setup, (fakeserver::SetupPacket{0x80, 6, 0x0200, 0, 0x00ff}));
    EXPECT_TRUE(in->data.empty());

    // wLength is 2 but 3 bytes follow. Only the first wLength bytes are taken as data.
    const Message withData = messageOf(control(1, setup(0x21, 9, 0x0200, 0, 2), {0xaa, 0xbb, 0xcc}));
    const auto out = fakeserver::parseControlTransfer(withData);
    ASSERT_TRUE(out);
    EXPECT_EQ(Bytes(out->data.begin(), out->data.end()), (Bytes{0xaa, 0xbb}));
}

TEST(FakeServerTransferMessages, ReadsBulkTransfersAndClearHalts)
{
    // Context {1, 1, 7} is address, requestWord, endpointTag. Endpoint 0x81 reads as IN, and kind
    // and length come back as sent.
    const auto in = fakeserver::parseBulkTransfer(messageOf(bulkIn({1, 1, 7}, 0x81, 3, 65536)));
    ASSERT_TRUE(in);
    EXPECT_TRUE(in->in());
    EXPECT_EQ(in->endpoint, 0x81);
    EXPECT_EQ(in->kind, 3u);
    EXPECT_EQ(in->length, 65536u);

    const Message withData = messageOf(bulkOut({1, 0, 7}, 0x02, 1, {4, 5, 6}));
    const auto out = fakeserver::parseBulkTransfer(withData);
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->in());
    EXPECT_EQ(out->kind, 1u);
    EXPECT_EQ(Bytes(out->data.begin(), out->data.end()), (Bytes{4, 5, 6}));

    EXPECT_EQ(fakeserver::parseClearHalt(messageOf(clearHalt({1}, 0x81))), 0x81);
}

TEST(FakeServerTransferMessages, ReadsIsoTransfersOfBothForms)
{
    // Types 36 and 77 carry the same request layout and must parse identically.
    for (const std::uint8_t type : {36, 77}) {
        const auto in = fakeserver::parseIsoTransfer(messageOf(isoIn(type, {1}, 0x83, 192)));
        ASSERT_TRUE(in);
        EXPECT_TRUE(in->in());
        // isoIn always asks for ten packets, so 10 × 192 = 1920.
        EXPECT_EQ(in->totalLength, 1920u);
        EXPECT_EQ(in->packets, std::vector<fakeserver::IsoPacket>(10, {192, 0, 0}));

        const Message withData = messageOf(isoOut(type, {1}, 0x03, {{1, 2}, {}, {3}}));
        const auto out = fakeserver::parseIsoTransfer(withData);
        ASSERT_TRUE(out);
        // The empty middle packet comes back with length 0 and status -121. The data stays back to
        // back: 1, 2, 3.
        EXPECT_EQ(out->packets, (std::vector<fakeserver::IsoPacket>{{2, 2, 0}, {0, 0, -121}, {1, 1, 0}}));
        EXPECT_EQ(Bytes(out->data.begin(), out->data.end()), (Bytes{1, 2, 3}));
    }
}

// A message whose payload is cut to `length` bytes, its length field matching.
Bytes cut(Bytes message, std::size_t length)
{
    // Keeps the 33-byte header and the first `length` payload bytes, then rewrites the length
    // field at offset 29 so that only the payload is short.
    message.resize(33 + length);
    std::copy_n(le32(static_cast<std::uint32_t>(length)).begin(), 4, message.begin() + 29);
    return message;
}

TEST(FakeServerTransferMessages, RejectsRequestsTooShortForTheirFields)
{
    // A control payload is 8 zero bytes plus the 8-byte setup, so 15 bytes stops one byte into the
    // setup.
    EXPECT_FALSE(fakeserver::parseControlTransfer(messageOf(cut(control(1, setup(0x80, 6, 0x100, 0, 18)), 15))));
    // The setup promises 2 data bytes but only 1 follows.
    EXPECT_FALSE(fakeserver::parseControlTransfer(messageOf(control(1, setup(0x00, 9, 1, 0, 2), {1}))));
    // The bulk fields take 13 bytes, so 12 is one short.
    EXPECT_FALSE(fakeserver::parseBulkTransfer(messageOf(cut(bulkIn({1}, 0x81, 3, 64), 12))));
    // The 13 field bytes plus 3 data bytes make 16. Cut to 15, the data is shorter than its stated
    // length.
    EXPECT_FALSE(fakeserver::parseBulkTransfer(messageOf(cut(bulkOut({1}, 0x02, 3, {1, 2, 3}), 15))));
    // The endpoint word 0x181 does not fit in a byte.
    const Bytes wideEndpoint = request(18, {1}, concat({le32(0x181), {0}, le32(3), le32(64)}));
    EXPECT_FALSE(fakeserver::parseBulkTransfer(messageOf(wideEndpoint)));
    EXPECT_FALSE(fakeserver::parseClearHalt(messageOf(cut(clearHalt({1}, 0x81), 3))));
    // The isoIn payload is 17 header bytes plus 10 × 12 of descriptors, 137 in all. 136 drops the
    // last descriptor byte.
    EXPECT_FALSE(fakeserver::parseIsoTransfer(messageOf(cut(isoIn(36, {1}, 0x83, 192), 16 + 120))));
    // 17 + 2 × 12 + 3 data bytes make 44. 43 loses the last data byte.
    EXPECT_FALSE(fakeserver::parseIsoTransfer(messageOf(cut(isoOut(36, {1}, 0x03, {{1, 2}, {3}}), 17 + 24 + 2))));
    // A length field that does not match the message.
    Bytes lying = bulkIn({1}, 0x81, 3, 64);
    // Only the low byte of the length field changes, to 200, while the payload stays 13 bytes.
    lying[29] = 200;
    EXPECT_FALSE(fakeserver::parseBulkTransfer(messageOf(lying)));
    // Another type.
    EXPECT_FALSE(fakeserver::parseBulkTransfer(messageOf(clearHalt({1}, 0x81))));
}

}  // namespace
