// The one record of what the data endpoints asked of the server: which replies it takes,
// what a taken reply may bring, and what a new endpoint takes over from the one before.
#include <gtest/gtest.h>

#include "qngadget/SentRequests.h"

namespace {

using Kind = SentRequests::Kind;
using Clock = SentRequests::Clock;

constexpr std::uint32_t kTag = 0x101;
constexpr std::uint32_t kOtherTag = 0x202;
const Clock::time_point kStart = Clock::time_point() + std::chrono::hours(1);

const SentRequests::Endpoint kBulkIn{0x81, false, 512};

} // namespace

// A reply is taken once, for the request it names: any other tag, kind (direction and
// transfer type) or number is one nobody asked for, and so is the same reply again.
TEST(SentRequests, AReplyIsTakenOnlyForTheRequestOutstandingWithItsTagKindAndNumber)
{
    struct Reply {
        const char* name;
        std::uint32_t tag;
        Kind kind;
        std::uint64_t sequenceOffset; // from the request's
        bool taken;
    };
    const Reply replies[] = {
        {"another endpoint's tag", kOtherTag, Kind::BulkIntIn, 0, false},
        {"the other direction", kTag, Kind::BulkIntOut, 0, false},
        {"an isochronous reply", kTag, Kind::IsoIn, 0, false},
        {"a clear halt's", kTag, Kind::ClearHalt, 0, false},
        {"a number not sent", kTag, Kind::BulkIntIn, 1, false},
        {"the request's", kTag, Kind::BulkIntIn, 0, true},
        {"the same again", kTag, Kind::BulkIntIn, 0, false},
    };
    SentRequests sent;
    sent.enable(kBulkIn, kTag);
    const std::uint64_t sequence = sent.note(kTag, Kind::BulkIntIn, 512, kStart);
    for (const Reply& reply : replies) {
        SCOPED_TRACE(reply.name);
        const std::optional<SentRequests::Request> request =
            sent.answer(reply.tag, reply.kind, sequence + reply.sequenceOffset);
        ASSERT_EQ(request.has_value(), reply.taken);
        if (request) {
            EXPECT_EQ(request->length, 512u);
            EXPECT_EQ(request->sentAt, kStart);
        }
    }
    EXPECT_EQ(sent.outstanding(kTag, Kind::BulkIntIn), 0u);
}

// Each request gets a number of its own, so that the answer to the next request is told from
// a duplicate of the last; requests of an endpoint are answered in any order.
TEST(SentRequests, RequestsAreNumberedAndAnsweredInAnyOrder)
{
    SentRequests sent;
    sent.enable({0x83, true, 1024}, kTag);
    const std::uint64_t first = sent.note(kTag, Kind::IsoIn, 1024, kStart);
    const std::uint64_t second = sent.note(kTag, Kind::IsoIn, 1024, kStart);
    const std::uint64_t third = sent.note(kTag, Kind::IsoIn, 1024, kStart);
    EXPECT_NE(first, second);
    EXPECT_NE(second, third);
    EXPECT_EQ(sent.outstanding(kTag, Kind::IsoIn), 3u);
    EXPECT_TRUE(sent.answer(kTag, Kind::IsoIn, second));
    EXPECT_TRUE(sent.answer(kTag, Kind::IsoIn, first));
    EXPECT_FALSE(sent.answer(kTag, Kind::IsoIn, second));
    EXPECT_EQ(sent.outstanding(kTag, Kind::IsoIn), 1u);
}

// A request given up is one whose late reply nobody asked for; the ones sent later stay.
TEST(SentRequests, RequestsSentBeforeATimeAreGivenUp)
{
    SentRequests sent;
    sent.enable({0x83, true, 1024}, kTag);
    const std::uint64_t old = sent.note(kTag, Kind::IsoIn, 1024, kStart);
    const std::uint64_t recent = sent.note(kTag, Kind::IsoIn, 1024, kStart + std::chrono::milliseconds(100));
    EXPECT_EQ(sent.oldestSent(kTag, Kind::IsoIn), kStart);
    EXPECT_EQ(sent.giveUp(kTag, Kind::IsoIn, kStart + std::chrono::milliseconds(50)), 1u);
    EXPECT_EQ(sent.oldestSent(kTag, Kind::IsoIn), kStart + std::chrono::milliseconds(100));
    EXPECT_FALSE(sent.answer(kTag, Kind::IsoIn, old));
    EXPECT_TRUE(sent.answer(kTag, Kind::IsoIn, recent));
    EXPECT_FALSE(sent.oldestSent(kTag, Kind::IsoIn));
}

// The next endpoint of an address takes over the IN requests that the one shut down left,
// when it asks for packets of the same size with the same transfer type; a new endpoint of
// the address that asks otherwise forgets them, and an OUT endpoint leaves nothing. Requests
// left for an address that no new endpoint has are still answered.
TEST(SentRequests, ANewEndpointTakesOverTheInRequestsLeftWhenItAsksTheSame)
{
    struct Case {
        const char* name;
        SentRequests::Endpoint before;
        Kind kind;
        SentRequests::Endpoint after;
        bool takenOver;
        bool stillAnswered;
    };
    const Case cases[] = {
        {"same bulk endpoint", kBulkIn, Kind::BulkIntIn, kBulkIn, true, true},
        {"same isochronous endpoint", {0x83, true, 1024}, Kind::IsoIn, {0x83, true, 1024}, true, true},
        {"another packet size", kBulkIn, Kind::BulkIntIn, {0x81, false, 64}, false, false},
        {"another transfer type", kBulkIn, Kind::BulkIntIn, {0x81, true, 512}, false, false},
        {"another address", kBulkIn, Kind::BulkIntIn, {0x82, false, 512}, false, true},
        {"an OUT endpoint", {0x02, false, 512}, Kind::BulkIntOut, {0x02, false, 512}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SentRequests sent;
        ASSERT_EQ(sent.enable(c.before, kTag), kTag);
        const std::uint64_t sequence = sent.note(kTag, c.kind, c.before.packetSize, kStart);
        sent.retire(kTag);
        const std::uint32_t tag = sent.enable(c.after, kOtherTag);
        EXPECT_EQ(tag, c.takenOver ? kTag : kOtherTag);
        EXPECT_EQ(sent.outstanding(tag, c.kind), c.takenOver ? 1u : 0u);
        EXPECT_EQ(sent.answer(kTag, c.kind, sequence).has_value(), c.stillAnswered);
        // The next request of the endpoint that took over carries a new number.
        EXPECT_NE(sent.note(tag, c.kind, c.after.packetSize, kStart), c.takenOver ? sequence : 0u);
    }
}

// A reply to a request left by an endpoint shut down is still taken, once, while no endpoint
// has taken it over; a clear halt that the endpoint had out is forgotten with it.
TEST(SentRequests, ARequestLeftIsAnsweredOnceAndOtherKindsGoWithTheEndpoint)
{
    SentRequests sent;
    sent.enable(kBulkIn, kTag);
    const std::uint64_t in = sent.note(kTag, Kind::BulkIntIn, 512, kStart);
    const std::uint64_t clearHalt = sent.note(kTag, Kind::ClearHalt, 0, kStart);
    sent.retire(kTag);
    EXPECT_FALSE(sent.answer(kTag, Kind::ClearHalt, clearHalt));
    EXPECT_TRUE(sent.answer(kTag, Kind::BulkIntIn, in));
    EXPECT_FALSE(sent.answer(kTag, Kind::BulkIntIn, in));
    // Nothing is left to take over.
    EXPECT_EQ(sent.enable(kBulkIn, kOtherTag), kOtherTag);
}

TEST(SentRequests, ClearForgetsEverything)
{
    SentRequests sent;
    sent.enable(kBulkIn, kTag);
    const std::uint64_t sequence = sent.note(kTag, Kind::BulkIntIn, 512, kStart);
    sent.retire(kTag);
    sent.clear();
    EXPECT_FALSE(sent.answer(kTag, Kind::BulkIntIn, sequence));
    EXPECT_EQ(sent.enable(kBulkIn, kOtherTag), kOtherTag);
}
