// What the received messages of a connection weigh against its budget: their bytes and what
// holding each costs, so that tiny messages fill it long before their bytes alone would.
#include <gtest/gtest.h>

#include <vector>

#include "net/ReceiveBudget.h"

namespace {

Message messageOf(std::uint32_t size)
{
    return Message::allocate(size - wire::headerSize);
}

// Charges messages of `size` bytes until a reader would wait; they stay held in `held`.
std::size_t chargeUntilFull(ReceiveBudget& budget, std::uint32_t size, std::vector<ReceivedMessage>& held)
{
    while (!budget.full())
        held.push_back(budget.charge(messageOf(size)));
    return held.size();
}

} // namespace

// Each message weighs its size and 256 bytes more; the reader stops at the first message
// that takes the weight to 4 MiB or beyond.
TEST(ReceiveBudget, MessagesWeighTheirBytesAndTheirHoldingCost)
{
    struct Case {
        std::uint32_t size;
        std::size_t heldWhenFull;
    };
    const Case cases[] = {
        {33, 14514},     // header only: 289 each, where the bytes alone would take 127,101
        {1057, 3195},    // 1 KiB of payload
        {65569, 64},     // 64 KiB of payload
        {1 << 20, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const auto budget = ReceiveBudget::create();
        std::vector<ReceivedMessage> held;
        EXPECT_EQ(chargeUntilFull(*budget, c.size, held), c.heldWhenFull);

        // A message that the client is done with gives its whole weight back.
        held.pop_back();
        EXPECT_FALSE(budget->full());
        held.push_back(budget->charge(messageOf(c.size)));
        EXPECT_TRUE(budget->full());
        held.clear();
        EXPECT_EQ(chargeUntilFull(*budget, c.size, held), c.heldWhenFull);
    }
}
