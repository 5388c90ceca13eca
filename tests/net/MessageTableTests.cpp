// The receivers' table: which entry a received message reaches, by its type and its length.
#include "net/MessageTable.h"

#include <gtest/gtest.h>

#include <string>

namespace {

enum Entry { fallback, tooShort, forEvents, forDriver, forHello };

const MessageTable<Entry>& table()
{
    static const MessageTable<Entry> built({{MessageRoute::event, forEvents}, {MessageRoute::driverQueue, forDriver}},
                                           {{MSG_SERVER_HELLO, forHello}, {MSG_BIND_ACK, forHello}}, fallback,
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

// A type's own entry wins over its route's; a message under its row's minimum reaches the
// too-short entry instead, whichever entry its type has; the fallback takes any length, as
// its receiver does not read it; a type without a row has no minimum.
TEST(MessageTable, AMessageReachesItsTypesEntryOnlyWhenItHoldsItsMinimum)
{
    struct Case {
        std::uint8_t type;
        std::uint32_t payloadLength;
        Entry reached;
    };
    const Case cases[] = {
        {MSG_SERVER_HELLO, 187, forHello},         {MSG_SERVER_HELLO, 186, tooShort},
        {MSG_BIND_ACK, 4, forHello},               {MSG_BIND_ACK, 3, tooShort},
        {MSG_DEVICE_STATE, 226, forEvents},        {MSG_DEVICE_STATE, 0, tooShort},
        {MSG_SERVER_MESSAGE, 0, forEvents},        {MSG_CONTROL_TRANSFER_ACK, 16, forDriver},
        {MSG_CONTROL_TRANSFER_ACK, 15, tooShort},  {MSG_HUB_LOGIN_ACK, 1, fallback},
        {MSG_HUB_LOGIN_ACK, 2, fallback},          {MSG_RESET_DEVICE, 0, fallback},
        {200, 0, fallback},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + ", " + std::to_string(c.payloadLength) + " bytes");
        const Message message = messageOf(c.type, c.payloadLength);
        EXPECT_EQ(table()[message], c.reached);
        EXPECT_EQ(table().reachesEntry(message), c.reached != fallback && c.reached != tooShort);
        EXPECT_EQ(table().takes(c.type), c.reached != fallback);
    }
}
