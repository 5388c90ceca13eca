/*
 * Checks the fake server's endpoint behaviours through their public calls: echo queues what OUT
 * endpoints receive and hands it back on IN, source/sink sends and checks a byte pattern that
 * restarts with every max-size packet and keeps a control buffer, and reports count in their first
 * byte and answer HID requests. The pattern helpers patternBytes and findMismatch are also checked
 * directly, against bytes whose expected value follows from their offset within a packet. Each
 * test builds its own EndpointBehaviours, so state such as the echo queue, the report counter, the
 * stall count or the iso cycle is shared only within one test.
 */
#include "TransferRequests.h"

#include "fakeserver/BuiltInDescriptors.h"
#include "fakeserver/EndpointBehaviours.h"

#include <gtest/gtest.h>

using fakeserver::ControlAnswer;
using fakeserver::DataBehaviour;
using fakeserver::EndpointBehaviours;
using fakeserver::EndpointInfo;
using fakeserver::IsoPacket;
using fakeserver::PatternMismatch;
using fakeserver::SourcePattern;
using transfertest::Bytes;
using transfertest::mod63;
using transfertest::stream;

namespace {

constexpr auto kZeros = SourcePattern::Zeros;
constexpr auto kMod63 = SourcePattern::Mod63;
// The first value is the endpoint address, bit 0x80 marking IN; the third is the max packet size
// that source/sink patterns restart on, so 512 and 64 give different data.
const EndpointInfo kBulkIn{0x81, fakeserver::kBulkEndpoint, 512, 0};
const EndpointInfo kBulkOut{0x02, fakeserver::kBulkEndpoint, 512, 0};
// A bulk IN endpoint with 64-byte packets, so its source data differs from kBulkIn's from byte 64
// on.
const EndpointInfo kFullSpeedBulkIn{0x83, fakeserver::kBulkEndpoint, 64, 0};
const EndpointInfo kIsoIn{0x83, fakeserver::kIsochronousEndpoint, 192, 1};
const EndpointInfo kIsoOut{0x04, fakeserver::kIsochronousEndpoint, 192, 1};

// Wraps a braced byte list so EXPECT_EQ can compare it with the std::optional<Bytes> that in
// returns.
std::optional<Bytes> some(Bytes bytes)
{
    return bytes;
}

TEST(FakeServerEndpointBehaviours, EchoGivesBackEachPacketSplitWhenLongerThanAsked)
{
    EndpointBehaviours echo(DataBehaviour::Echo, kMod63, std::nullopt);
    // With nothing queued, echo answers nullopt, not an empty packet.
    EXPECT_FALSE(echo.in(kBulkIn, 512));

    EXPECT_FALSE(echo.out(kBulkOut, Bytes{1, 2, 3, 4, 5}));
    // An empty packet is queued as well and comes back as the empty read further down.
    echo.out(kBulkOut, Bytes{});
    echo.out(kBulkOut, Bytes{6});
    // The five-byte packet read two bytes at a time gives {1,2}, then {3,4}, then the lone {5}.
    EXPECT_EQ(echo.in(kBulkIn, 2), some({1, 2}));
    EXPECT_EQ(echo.in(kBulkIn, 2), some({3, 4}));
    // A packet's rest is not joined to the next packet.
    EXPECT_EQ(echo.in(kBulkIn, 512), some({5}));
    // This is the empty packet queued earlier, so {6} is still waiting behind it.
    EXPECT_EQ(echo.in(kBulkIn, 512), some({}));
    // One queue for the device: another IN endpoint takes what is left.
    EXPECT_EQ(echo.in(kFullSpeedBulkIn, 512), some({6}));
    EXPECT_FALSE(echo.in(kBulkIn, 512));
}

TEST(FakeServerSourcePattern, BytesRestartWithEveryPacket)
{
    struct Case {
        SourcePattern pattern;
        std::uint16_t maxPacket;
        std::size_t offset;
        std::uint8_t expected;
    };
    // Each expected byte is the offset within its packet, mod 63 for Mod63: 511 gives 511 - 504 =
    // 7, 575 is 63 into the second 512-byte packet and gives 0, 65 with 64-byte packets is 1 into
    // the second packet and gives 1; a max packet of 0 never restarts, so 64 gives 64 % 63 = 1.
    const Case cases[] = {
        {kZeros, 512, 0, 0},   {kZeros, 512, 700, 0},  {kMod63, 512, 1, 1},    {kMod63, 512, 62, 62},
        {kMod63, 512, 63, 0},  {kMod63, 512, 511, 7},  {kMod63, 512, 512, 0},  {kMod63, 512, 575, 0},
        {kMod63, 64, 63, 0},   {kMod63, 64, 64, 0},    {kMod63, 64, 65, 1},    {kMod63, 1023, 1023, 0},
        {kMod63, 0, 64, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.maxPacket) + " byte " + std::to_string(c.offset));
        // Builds offset + 1 bytes so the last one sits at the offset; findMismatch must then
        // accept all of them.
        const Bytes bytes = fakeserver::patternBytes(c.pattern, c.maxPacket, c.offset + 1);
        EXPECT_EQ(bytes.back(), c.expected);
        EXPECT_FALSE(fakeserver::findMismatch(c.pattern, c.maxPacket, bytes));
    }
}

TEST(FakeServerSourcePattern, AMismatchNamesTheFirstByteOffThePattern)
{
    Bytes data = mod63(1024, 512);
    // Offset 600 is 88 bytes into the second 512-byte packet, where the pattern expects 88 % 63 =
    // 25; the second bad byte at 700 goes unreported because only the first is named.
    data[600] = 9;
    data[700] = 9;
    EXPECT_EQ(fakeserver::findMismatch(kMod63, 512, data), (PatternMismatch{600, 9, 88 % 63}));
    EXPECT_EQ(fakeserver::findMismatch(kZeros, 512, Bytes{0, 0, 1}), (PatternMismatch{2, 1, 0}));
    // The right pattern for another packet size is off.
    EXPECT_EQ(fakeserver::findMismatch(kMod63, 64, mod63(128, 512)), (PatternMismatch{64, 1, 0}));
    // Empty data holds no mismatch.
    EXPECT_FALSE(fakeserver::findMismatch(kMod63, 512, Bytes{}));
}

TEST(FakeServerEndpointBehaviours, SourceSendsThePatternForEachEndpointAndSinkChecksIt)
{
    for (const SourcePattern pattern : {kZeros, kMod63}) {
        SCOPED_TRACE(static_cast<int>(pattern));
        EndpointBehaviours source(DataBehaviour::SourceSink, pattern, std::nullopt);
        // The same pattern sliced for each endpoint's max packet size.
        const Bytes fullSpeed = fakeserver::patternBytes(pattern, 64, 300);
        const Bytes highSpeed = fakeserver::patternBytes(pattern, 512, 600);
        EXPECT_EQ(source.in(kBulkIn, 600), highSpeed);
        // Every transfer starts the pattern afresh, as a packet does.
        EXPECT_EQ(source.in(kBulkIn, 10), Bytes(highSpeed.begin(), highSpeed.begin() + 10));
        EXPECT_EQ(source.in(kFullSpeedBulkIn, 300), fullSpeed);
        // A zero-length IN request gives an empty packet, not nullopt.
        EXPECT_EQ(source.in(kBulkIn, 0), some({}));

        EXPECT_FALSE(source.out(kBulkOut, highSpeed));
        EXPECT_FALSE(source.out(kBulkOut, Bytes{}));
        // Byte 1 is wrong in both patterns: Zeros expects 0 there and Mod63 expects 1, while the
        // data holds 7.
        EXPECT_EQ(source.out(kBulkOut, Bytes{0, 7}), (PatternMismatch{1, 7, pattern == kZeros ? std::uint8_t{0} : std::uint8_t{1}}));
        // What the sink took is not sent back.
        EXPECT_EQ(source.in(kBulkIn, 2), Bytes(highSpeed.begin(), highSpeed.begin() + 2));
    }
    // 1100 bytes cross two packet boundaries, so bytes 512 and 1024 both go back to 0.
    EXPECT_EQ(EndpointBehaviours(DataBehaviour::SourceSink, kMod63, std::nullopt).in(kBulkIn, 1100),
              mod63(1100, 512));
}

// The control write and read-back that Linux's source/sink gadget offers, and nothing more.
TEST(FakeServerEndpointBehaviours, SourceSinkWritesAndReadsBackItsControlBuffer)
{
    // The setup values are request type, request, value, index and length; 0x40 is a vendor write
    // to the device, 0xc0 a vendor read, and the buffer holds 4096 bytes.
    EndpointBehaviours source(DataBehaviour::SourceSink, kZeros, std::nullopt);
    const Bytes full = stream(7, 4096);
    // The answer's first value is the byte count that went through; a write answers with no data.
    EXPECT_EQ(source.claim({0x40, 0x5b, 0, 0, 4096}, full), (ControlAnswer{4096, {}}));
    EXPECT_EQ(source.claim({0xc0, 0x5c, 0, 0, 4096}, {}), (ControlAnswer{4096, full}));
    // A shorter write leaves the rest of the buffer as it was.
    EXPECT_EQ(source.claim({0x40, 0x5b, 0, 0, 3}, Bytes{1, 2, 3}), (ControlAnswer{3, {}}));
    EXPECT_EQ(source.claim({0xc0, 0x5c, 0, 0, 5}, {}), (ControlAnswer{5, {1, 2, 3, full[3], full[4]}}));
    EXPECT_EQ(source.claim({0x40, 0x5b, 0, 0, 0}, {}), (ControlAnswer{0, {}}));
    EXPECT_EQ(source.claim({0xc0, 0x5c, 0, 0, 0}, {}), (ControlAnswer{0, {}}));

    struct Case {
        const char* name;
        fakeserver::SetupPacket setup;
        std::optional<ControlAnswer> answer;
    };
    // Requests the behaviour owns but refuses stall: too long for the buffer, or with a nonzero
    // value or index.
    const Case refused[] = {
        {"WriteLongerThanTheBuffer", {0x40, 0x5b, 0, 0, 4097}, fakeserver::stallAnswer()},
        {"ReadLongerThanTheBuffer", {0xc0, 0x5c, 0, 0, 4097}, fakeserver::stallAnswer()},
        {"WriteWithValue", {0x40, 0x5b, 1, 0, 3}, fakeserver::stallAnswer()},
        {"ReadWithIndex", {0xc0, 0x5c, 0, 1, 3}, fakeserver::stallAnswer()},
        // Left to the standard requests, which stall them.
        {"WriteToTheInterface", {0x41, 0x5b, 0, 0, 3}, std::nullopt},
        {"ReadAsWrite", {0x40, 0x5c, 0, 0, 3}, std::nullopt},
        {"OtherVendorRequest", {0xc0, 0x5d, 0, 0, 3}, std::nullopt},
        {"Standard", {0x80, 6, 0x0100, 0, 18}, std::nullopt},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        // Each case carries {9,9,9}; the read-back below still finds {1,2,3}, so no refused
        // request changed the buffer.
        EXPECT_EQ(source.claim(c.setup, Bytes{9, 9, 9}), c.answer);
    }
    EXPECT_EQ(source.claim({0xc0, 0x5c, 0, 0, 3}, {}), (ControlAnswer{3, {1, 2, 3}}));

    EndpointBehaviours echo(DataBehaviour::Echo, kZeros, std::nullopt);
    // The vendor requests belong to source/sink only.
    EXPECT_FALSE(echo.claim({0x40, 0x5b, 0, 0, 3}, Bytes{1, 2, 3}));
}

TEST(FakeServerEndpointBehaviours, ReportsCountInTheirFirstByte)
{
    EndpointBehaviours reports(DataBehaviour::Reports, kMod63, std::nullopt);
    // Byte 0 is the report counter and the rest is the Mod63 pattern, so the first report starts
    // 0, 1, 2.
    EXPECT_EQ(reports.in(kBulkIn, 8), some({0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(reports.in(kBulkIn, 64), some({1, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(reports.in(kBulkIn, 3), some({2, 1, 2}));
    // Three reports so far plus these 253 make 256, so the counter wraps back to 0 on the next
    // one.
    for (int i = 3; i < 256; ++i)
        reports.in(kBulkIn, 8);
    EXPECT_EQ(reports.in(kBulkIn, 1), some({0}));
}

TEST(FakeServerEndpointBehaviours, ReportsClaimTheHidRequests)
{
    EndpointBehaviours reports(DataBehaviour::Reports, kZeros, std::nullopt);
    const auto report = fakeserver::hidReportDescriptor();
    // A standard descriptor read to the interface with value 0x2200; asking 255 bytes gets the
    // whole report descriptor and a status equal to its size.
    const auto whole = reports.claim({0x81, 6, 0x2200, 0, 255}, {});
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->data, Bytes(report.begin(), report.end()));
    EXPECT_EQ(whole->status, static_cast<std::int32_t>(report.size()));
    EXPECT_EQ(reports.claim({0x81, 6, 0x2200, 0, 4}, {})->data.size(), 4u);
    // A class request 0x0a to the interface is accepted with an empty answer.
    EXPECT_EQ(reports.claim({0x21, 0x0a, 0, 0, 0}, {}), fakeserver::ControlAnswer{});
    // Device descriptor reads, request 1 reads and vendor requests are left unclaimed.
    EXPECT_FALSE(reports.claim({0x80, 6, 0x0100, 0, 18}, {}));
    EXPECT_FALSE(reports.claim({0xa1, 1, 0x0100, 0, 8}, {}));
    EXPECT_FALSE(reports.claim({0x40, 0x5b, 0, 0, 3}, Bytes{1, 2, 3}));

    EndpointBehaviours echo(DataBehaviour::Echo, kZeros, std::nullopt);
    EXPECT_FALSE(echo.claim({0x81, 6, 0x2200, 0, 255}, {}));
    EXPECT_FALSE(echo.claim({0x21, 0x0a, 0, 0, 0}, {}));
}

TEST(FakeServerEndpointBehaviours, OnlyTheChosenBulkInRequestsStall)
{
    struct Case {
        std::optional<std::uint32_t> stallAfter;
        std::uint32_t stallCount;
        std::vector<bool> stalls;
    };
    // Counting calls from 1, calls stallAfter through stallAfter + stallCount - 1 stall: {2, 3}
    // stalls calls 2, 3 and 4, and no stallAfter means no call stalls.
    const Case cases[] = {
        {3, 1, {false, false, true, false, false}},
        {2, 3, {false, true, true, true, false}},
        {1, 2, {true, true, false, false, false}},
        {std::nullopt, 3, {false, false, false, false, false}},
    };
    for (const Case& c : cases) {
        // Labels each case as stallAfter * 10 + stallCount, so {2, 3} shows as 23.
        SCOPED_TRACE(c.stallAfter.value_or(0) * 10 + c.stallCount);
        EndpointBehaviours behaviours(DataBehaviour::SourceSink, kZeros, c.stallAfter, c.stallCount);
        std::vector<bool> stalls;
        for (std::size_t i = 0; i < c.stalls.size(); ++i)
            stalls.push_back(behaviours.stallsBulkIn());
        EXPECT_EQ(stalls, c.stalls);
    }
}

TEST(FakeServerEndpointBehaviours, IsoPacketsCycleThroughFullEmptyHalfFullAndOneByte)
{
    EndpointBehaviours behaviours(DataBehaviour::Echo, kMod63, std::nullopt);
    // IsoPacket values are asked length, actual length and status; each of the ten packets asks
    // for the full 192 bytes.
    const std::vector<IsoPacket> asked(10, {192, 0, 0});
    const std::vector<std::uint32_t> cycle{192, 0, 96, 192, 1, 192, 0, 96, 192, 1};
    // The next transfer goes on with the cycle; every packet holds the pattern from its start.
    for (int transfer = 0; transfer < 2; ++transfer) {
        SCOPED_TRACE(transfer);
        const auto outcome = behaviours.isoIn(kIsoIn, asked);
        std::vector<std::uint32_t> sizes;
        Bytes expected;
        for (const IsoPacket& packet : outcome.packets) {
            EXPECT_EQ(packet.length, 192u);
            EXPECT_EQ(packet.status, 0);
            sizes.push_back(packet.actualLength);
            // Each packet's data is the pattern from 0 for its own actual length, not a
            // continuation of the previous packet.
            const Bytes data = mod63(packet.actualLength, 192);
            expected.insert(expected.end(), data.begin(), data.end());
        }
        EXPECT_EQ(sizes, cycle);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.data, expected);
    }
}

// A source/sink device fills every packet asked, as a host's test driver counts a short one
// as an error; its sink checks each packet from its start.
TEST(FakeServerEndpointBehaviours, SourceSinkStreamsWholeIsoPacketsAndChecksThoseThatComeIn)
{
    EndpointBehaviours source(DataBehaviour::SourceSink, kMod63, std::nullopt);
    const std::vector<IsoPacket> asked{{192, 0, 0}, {100, 0, 0}, {192, 0, 0}};
    // Source/sink fills each packet to the length asked, the 100-byte one included, though the max
    // is 192.
    const auto outcome = source.isoIn(kIsoIn, asked);
    EXPECT_EQ(outcome.packets, (std::vector<IsoPacket>{{192, 192, 0}, {100, 100, 0}, {192, 192, 0}}));
    EXPECT_EQ(outcome.data, transfertest::concat({mod63(192, 192), mod63(100, 192), mod63(192, 192)}));

    Bytes data = transfertest::concat({mod63(192, 192), mod63(5, 192)});
    // The transfer's data holds only the actual bytes, 192 + 0 + 5 = 197, one packet after
    // another.
    fakeserver::IsoTransfer transfer{kIsoOut.address, 197, {{192, 192, 0}, {0, 0, 0}, {192, 5, 0}}, data};
    EXPECT_FALSE(source.isoOut(kIsoOut, transfer));
    data[194] = 0;
    // Offset 194 is byte 2 of the third packet, after 192 and 0 bytes, where the pattern expects
    // 2; the mismatch offset counts over the whole transfer.
    EXPECT_EQ(source.isoOut(kIsoOut, transfer), (PatternMismatch{194, 0, 2}));

    EndpointBehaviours echo(DataBehaviour::Echo, kMod63, std::nullopt);
    // Echo does not check incoming iso data.
    EXPECT_FALSE(echo.isoOut(kIsoOut, transfer));
}

}  // namespace
