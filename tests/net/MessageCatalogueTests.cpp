// The one list of message types: its rows, the check that drops a message shorter than its
// row, and the receivers' table that applies it.
#include "net/MessageCatalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/LogRateLimit.h"
#include "net/MessageTable.h"
#include "net/NetTestSupport.h"

namespace {

enum Entry { fallback, tooShort, forEvents, forDriver, ofItsOwn };

const MessageTable<Entry>& table()
{
    static const MessageTable<Entry> built({{MessageRoute::event, forEvents}, {MessageRoute::driverQueue, forDriver}},
                                           {{MSG_SERVER_HELLO, ofItsOwn}, {MSG_BIND_ACK, ofItsOwn}}, fallback,
                                           tooShort);
    return built;
}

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

// One warning that names the type, the connection and both lengths.
TEST(MessageCatalogue, AShortMessageIsLoggedWithWhatItHeldAndNeeded)
{
    nettest::CapturedLog log;
    LogRateLimit shortMessages("Short messages", wxLOG_Warning);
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
    const Message lying = Message::adopt(std::move(bytes), whole.size());
    EXPECT_FALSE(holdsMinimumPayload(lying));
    EXPECT_EQ(table()[lying], tooShort);
}

// Whether a message holds its row's minimum, and where the table sends it: a type's own
// entry wins over its route's; a message under its row's minimum reaches the too-short entry
// instead, whichever entry its type has; the fallback takes any length, as its receiver does
// not read it; a type without a row has no minimum.
TEST(MessageTable, AMessageReachesItsTypesEntryOnlyWhenItHoldsItsMinimum)
{
    struct Case {
        std::uint8_t type;
        std::uint32_t payloadLength;
        bool holds;
        Entry reached;
    };
    const Case cases[] = {
        {MSG_SERVER_HELLO, 187, true, ofItsOwn},          {MSG_SERVER_HELLO, 186, false, tooShort},
        {MSG_BIND_ACK, 4, true, ofItsOwn},                {MSG_BIND_ACK, 3, false, tooShort},
        {MSG_DEVICE_STATE, 226, true, forEvents},         {MSG_DEVICE_STATE, 225, false, tooShort},
        {MSG_DEVICE_STATE, 0, false, tooShort},           {MSG_SERVER_MESSAGE, 0, true, forEvents},
        {MSG_CONTROL_TRANSFER_ACK, 16, true, forDriver},  {MSG_CONTROL_TRANSFER_ACK, 15, false, tooShort},
        {MSG_HUB_LOGIN_ACK, 1, false, fallback},          {MSG_HUB_LOGIN_ACK, 2, true, fallback},
        {MSG_RESET_DEVICE, 0, true, fallback},            {200, 0, true, fallback},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + ", " + std::to_string(c.payloadLength) + " bytes");
        const Message message = messageOf(c.type, c.payloadLength);
        EXPECT_EQ(holdsMinimumPayload(message), c.holds);
        EXPECT_EQ(table()[message], c.reached);
        EXPECT_EQ(table().reachesEntry(message), c.reached != fallback && c.reached != tooShort);
        EXPECT_EQ(table().takes(c.type), c.reached != fallback);
    }
}
