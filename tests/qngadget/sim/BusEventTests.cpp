// What ends a gadget's blocked requests in the simulated host: signals, disabling the
// endpoint, closing the gadget, and the host's disconnect, reset, suspend and resume.
#include "qngadget/sim/SimulatedUsbHostFixture.h"

#include <cerrno>

using namespace simhosttest;

namespace {

// Each of the three blocking requests is checked on its own: the request must still be blocked
// after kSettle before it is interrupted, so the EINTR comes from the interruption and not from an
// early return.
TEST_F(SimulatedUsbHostTest, SignalsEndBlockedRequestsWithEintr)
{
    auto io = runGadget();
    ASSERT_EQ(enable(*io, kBulkOut, TransferType::bulk, 512), 0);
    // Handles count up from 0, so handle 0 is the bulk OUT endpoint the read uses and handle 1 the
    // bulk IN endpoint the write uses.
    ASSERT_EQ(enable(*io, kBulkIn, TransferType::bulk, 512), 1);
    std::uint8_t buffer[512];
    RawGadgetEvent event;
    const std::vector<std::pair<const char*, std::function<int()>>> requests{
        {"read", [&] { return io->readEndpoint(0, buffer, sizeof buffer); }},
        {"write", [&] { return io->writeEndpoint(1, buffer, sizeof buffer); }},
        {"event fetch", [&] { return io->fetchEvent(event); }}};
    for (const auto& [name, request] : requests) {
        BlockingRequest blocked(request);
        EXPECT_FALSE(blocked.finished(kSettle)) << name;
        EXPECT_EQ(blocked.interrupt(), failure(EINTR)) << name;
    }
    // The interrupted write left nothing queued behind.
    EXPECT_EQ(host.bulkIn(kBulkIn, 512, 100ms).status, -ETIMEDOUT);
}

// Disabling the endpoint while a read blocks on it ends that read with ESHUTDOWN rather than
// leaving it waiting.
TEST_F(SimulatedUsbHostTest, DisablingAnEndpointEndsItsBlockedRead)
{
    auto io = runGadget();
    ASSERT_EQ(enable(*io, kBulkOut, TransferType::bulk, 512), 0);
    std::uint8_t buffer[512];
    BlockingRequest read([&] { return io->readEndpoint(0, buffer, sizeof buffer); });
    EXPECT_FALSE(read.finished(kSettle));
    EXPECT_EQ(io->disableEndpoint(0), 0);
    ASSERT_TRUE(read.finished());
    EXPECT_EQ(read.result(), failure(ESHUTDOWN));
}

// Closing the gadget while the host waits on a bulk IN transfer ends that transfer with ENODEV;
// afterwards the host counts as disconnected, every further transfer fails with ENODEV and a bus
// reset is refused.
TEST_F(SimulatedUsbHostTest, ClosingTheGadgetFailsTheHostsTransfers)
{
    auto io = runGadget();
    ASSERT_EQ(enable(*io, kBulkIn, TransferType::bulk, 512), 0);
    auto pending = std::async(std::launch::async, [&] { return host.bulkIn(kBulkIn, 512, kWait); });
    // The pause lets the transfer reach the host before the close, so the ENODEV comes from
    // closing and not from a transfer started on a closed gadget.
    std::this_thread::sleep_for(kSettle);
    io.reset();
    EXPECT_EQ(pending.get().status, -ENODEV);
    EXPECT_TRUE(host.waitForDisconnect(kWait));
    EXPECT_FALSE(host.connected());
    EXPECT_FALSE(host.gadgetOpen());
    EXPECT_EQ(host.bulkIn(kBulkIn, 512).status, -ENODEV);
    EXPECT_EQ(host.control(kVendorIn).status, -ENODEV);
    EXPECT_FALSE(host.reset());
}

TEST_F(SimulatedUsbHostTest, AHostDisconnectReachesTheGadget)
{
    auto io = runGadget();
    ASSERT_EQ(enable(*io, kBulkOut, TransferType::bulk, 512), 0);
    std::uint8_t buffer[512];
    BlockingRequest read([&] { return io->readEndpoint(0, buffer, sizeof buffer); });
    EXPECT_FALSE(read.finished(kSettle));
    // The disconnect ends the blocked read with ESHUTDOWN, queues a disconnect event, makes later
    // reads fail the same way and leaves the host unable to reach the endpoint.
    EXPECT_TRUE(host.disconnect());
    EXPECT_EQ(read.result(), failure(ESHUTDOWN));
    EXPECT_EQ(fetchedType(*io), RAW_EVENT_DISCONNECT);
    EXPECT_EQ(outcome(io->readEndpoint(0, buffer, sizeof buffer)), failure(ESHUTDOWN));
    EXPECT_EQ(host.bulkOut(kBulkOut, {1}).status, -ENODEV);

    // The old gadget is closed first because a second gadget cannot run while another is still
    // open.
    io.reset();
    io = runGadget();
    EXPECT_TRUE(host.connected()) << "a new gadget connects again";
}

// A bus reset ends a blocked write with ESHUTDOWN, and the reset, suspend and resume each queue
// one event, fetched in that order.
TEST_F(SimulatedUsbHostTest, BusEventsReachTheGadgetAndAResetEndsRequests)
{
    auto io = runGadget();
    ASSERT_EQ(enable(*io, kBulkIn, TransferType::bulk, 512), 0);
    std::uint8_t buffer[512] = {};
    BlockingRequest write([&] { return io->writeEndpoint(0, buffer, sizeof buffer); });
    EXPECT_FALSE(write.finished(kSettle));
    EXPECT_TRUE(host.reset());
    EXPECT_EQ(write.result(), failure(ESHUTDOWN));
    EXPECT_TRUE(host.suspend());
    EXPECT_TRUE(host.resume());
    for (const std::uint32_t type : {RAW_EVENT_RESET, RAW_EVENT_SUSPEND, RAW_EVENT_RESUME})
        EXPECT_EQ(fetchedType(*io), type);
}

} // namespace
