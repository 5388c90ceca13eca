// The one list of message types: its rows, and the check that drops a message shorter than
// its row.
#include "net/MessageCatalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/LogRateLimit.h"
#include "net/NetTestSupport.h"

namespace {

Message messageOf(std::uint8_t type, std::uint32_t payloadLength)
{
    Message message = Message::allocate(payloadLength);
    message.setType(type);
    return message;
}

} // namespace

// A number or a name that stood twice would send two kinds of message to one entry.
TEST(MessageCatalogue, EachTypeHasOneRowInTheOrderOfItsNumber)
{
    std::set<std::string_view> names;
    int previous = -1;
    for (const MessageRow& row : kMessageCatalogue) {
        SCOPED_TRACE(row.name);
        EXPECT_GT(int(row.type), previous);
        previous = row.type;
        EXPECT_TRUE(std::string_view(row.name).starts_with("MSG_"));
        EXPECT_TRUE(names.insert(row.name).second);
        EXPECT_EQ(findMessageRow(row.type), &row);
    }
    for (int unknown : {2, 3, 8, 17, 43, 44, 52, 58, 68, 92, 255}) {
        EXPECT_EQ(findMessageRow(static_cast<std::uint8_t>(unknown)), nullptr) << unknown;
        EXPECT_EQ(minimumPayload(static_cast<std::uint8_t>(unknown)), 0u) << unknown;
    }
}

TEST(MessageCatalogue, AMessageShorterThanItsRowDoesNotHoldItsMinimum)
{
    struct Case {
        std::uint8_t type;
        std::uint32_t payloadLength;
        bool holds;
    };
    const Case cases[] = {
        {MSG_SERVER_HELLO, 186, false},  {MSG_SERVER_HELLO, 187, true},
        {MSG_DEVICE_STATE, 0, false},    {MSG_DEVICE_STATE, 225, false}, {MSG_DEVICE_STATE, 226, true},
        {MSG_BIND_ACK, 3, false},        {MSG_BIND_ACK, 4, true},        {MSG_HUB_LOGIN_ACK, 1, false},
        {MSG_SERVER_MESSAGE, 0, true},   {MSG_RESET_DEVICE, 0, true},    {200, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + ", " + std::to_string(c.payloadLength) + " bytes");
        EXPECT_EQ(holdsMinimumPayload(messageOf(c.type, c.payloadLength)), c.holds);
    }
}

// One warning that names the type, the connection and both lengths.
TEST(MessageCatalogue, AShortMessageIsLoggedWithWhatItHeldAndNeeded)
{
    nettest::CapturedLog log;
    LogRateLimit shortMessages("Short messages");
    logShortMessage(messageOf(MSG_DEVICE_STATE, 225), 7, shortMessages);
    wxLog::FlushActive();
    EXPECT_EQ(log.count(), 1u);
    EXPECT_TRUE(log.contains(wxLOG_Warning,
                             "Message MSG_DEVICE_STATE on connection 7 holds 225 payload bytes, fewer than the 226 "
                             "it needs; dropped"));
}

// The bytes that arrived count, not what the header claims.
TEST(MessageCatalogue, AHeaderThatClaimsMoreThanArrivedDoesNotCount)
{
    const Message whole = messageOf(MSG_BIND_ACK, 2);
    auto bytes = std::make_unique<std::uint8_t[]>(whole.size());
    std::copy_n(whole.data(), whole.size(), bytes.get());
    WireWriter(bytes.get(), wire::headerSize).u32le(wire::payloadLengthOffset, 4);
    EXPECT_FALSE(holdsMinimumPayload(Message::adopt(std::move(bytes), whole.size())));
}
