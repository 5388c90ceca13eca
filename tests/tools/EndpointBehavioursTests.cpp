#include "TransferRequests.h"

#include "fakeserver/BuiltInDescriptors.h"
#include "fakeserver/EndpointBehaviours.h"

#include <gtest/gtest.h>

using fakeserver::DataBehaviour;
using fakeserver::EndpointBehaviours;
using fakeserver::IsoPacket;
using transfertest::Bytes;
using transfertest::stream;

namespace {

std::optional<Bytes> some(Bytes bytes)
{
    return bytes;
}

TEST(FakeServerEndpointBehaviours, EchoGivesBackEachPacketSplitWhenLongerThanAsked)
{
    EndpointBehaviours echo(DataBehaviour::Echo, std::nullopt);
    EXPECT_FALSE(echo.in(0x81, 512));

    echo.out(Bytes{1, 2, 3, 4, 5});
    echo.out(Bytes{});
    echo.out(Bytes{6});
    EXPECT_EQ(echo.in(0x81, 2), some({1, 2}));
    EXPECT_EQ(echo.in(0x81, 2), some({3, 4}));
    // A packet's rest is not joined to the next packet.
    EXPECT_EQ(echo.in(0x81, 512), some({5}));
    EXPECT_EQ(echo.in(0x81, 512), some({}));
    // One queue for the device: another IN endpoint takes what is left.
    EXPECT_EQ(echo.in(0x83, 512), some({6}));
    EXPECT_FALSE(echo.in(0x81, 512));
}

TEST(FakeServerEndpointBehaviours, SourceStreamsThePatternPerEndpointAndSinkKeepsNothing)
{
    EndpointBehaviours source(DataBehaviour::SourceSink, std::nullopt);
    source.out(Bytes(100, 9));
    EXPECT_EQ(source.in(0x81, 300), stream(0, 300));
    EXPECT_EQ(source.in(0x81, 10), stream(300, 10));
    EXPECT_EQ(source.in(0x83, 3), stream(0, 3));
    EXPECT_EQ(source.in(0x81, 0), some({}));
}

TEST(FakeServerEndpointBehaviours, ReportsCountInTheirFirstByte)
{
    EndpointBehaviours reports(DataBehaviour::Reports, std::nullopt);
    EXPECT_EQ(reports.in(0x81, 8), some({0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(reports.in(0x81, 64), some({1, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(reports.in(0x81, 3), some({2, 1, 2}));
    for (int i = 3; i < 256; ++i)
        reports.in(0x81, 8);
    EXPECT_EQ(reports.in(0x81, 1), some({0}));
}

TEST(FakeServerEndpointBehaviours, ReportsClaimTheHidRequests)
{
    EndpointBehaviours reports(DataBehaviour::Reports, std::nullopt);
    const auto report = fakeserver::hidReportDescriptor();
    const auto whole = reports.claim({0x81, 6, 0x2200, 0, 255});
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->data, Bytes(report.begin(), report.end()));
    EXPECT_EQ(whole->status, static_cast<std::int32_t>(report.size()));
    EXPECT_EQ(reports.claim({0x81, 6, 0x2200, 0, 4})->data.size(), 4u);
    EXPECT_EQ(reports.claim({0x21, 0x0a, 0, 0, 0}), fakeserver::ControlAnswer{});
    EXPECT_FALSE(reports.claim({0x80, 6, 0x0100, 0, 18}));
    EXPECT_FALSE(reports.claim({0xa1, 1, 0x0100, 0, 8}));

    EndpointBehaviours echo(DataBehaviour::Echo, std::nullopt);
    EXPECT_FALSE(echo.claim({0x81, 6, 0x2200, 0, 255}));
    EXPECT_FALSE(echo.claim({0x21, 0x0a, 0, 0, 0}));
}

TEST(FakeServerEndpointBehaviours, OnlyTheChosenBulkInRequestsStall)
{
    struct Case {
        std::optional<std::uint32_t> stallAfter;
        std::uint32_t stallCount;
        std::vector<bool> stalls;
    };
    const Case cases[] = {
        {3, 1, {false, false, true, false, false}},
        {2, 3, {false, true, true, true, false}},
        {1, 2, {true, true, false, false, false}},
        {std::nullopt, 3, {false, false, false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stallAfter.value_or(0) * 10 + c.stallCount);
        EndpointBehaviours behaviours(DataBehaviour::SourceSink, c.stallAfter, c.stallCount);
        std::vector<bool> stalls;
        for (std::size_t i = 0; i < c.stalls.size(); ++i)
            stalls.push_back(behaviours.stallsBulkIn());
        EXPECT_EQ(stalls, c.stalls);
    }
}

TEST(FakeServerEndpointBehaviours, IsoPacketsCycleThroughFullEmptyHalfFullAndOneByte)
{
    EndpointBehaviours behaviours(DataBehaviour::Echo, std::nullopt);
    const std::vector<IsoPacket> asked(10, {192, 0, 0});
    const auto first = behaviours.isoIn(0x83, asked);
    std::vector<std::uint32_t> sizes;
    for (const IsoPacket& packet : first.packets) {
        EXPECT_EQ(packet.length, 192u);
        EXPECT_EQ(packet.status, 0);
        sizes.push_back(packet.actualLength);
    }
    EXPECT_EQ(sizes, (std::vector<std::uint32_t>{192, 0, 96, 192, 1, 192, 0, 96, 192, 1}));
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.data, stream(0, 2 * 481));

    // The next transfer goes on with the stream.
    const auto second = behaviours.isoIn(0x83, std::vector<IsoPacket>(1, {192, 0, 0}));
    EXPECT_EQ(second.data, stream(2 * 481, 192));
}

}  // namespace
