// Data between the simulated host and the gadget's endpoints: bulk writes and reads in
// packets, isochronous packets, transfers to missing endpoints and ones that wait, and halts.
#include "qngadget/sim/SimulatedUsbHostFixture.h"

#include <cerrno>

using namespace simhosttest;

namespace {

TEST_F(SimulatedUsbHostTest, WritesReachTheHostAsPackets)
{
    auto io = runGadget();
    ASSERT_EQ(enable(*io, kBulkIn, TransferType::bulk, 512), 0);
    // BlockingRequest cannot be copied or moved and its thread captures this, so the lambda
    // returns it in a unique_ptr. The data is built inside the request from size alone.
    const auto write = [&](std::size_t size) {
        return std::make_unique<BlockingRequest>([&io, size] {
            const Bytes data = pattern(size);
            return io->writeEndpoint(0, data.data(), static_cast<std::uint32_t>(size));
        });
    };
    {
        // 1100 bytes go out as packets of 512, 512 and 76. The short 76-byte packet ends the
        // transfer well within the host's 4096.
        auto writer = write(1100);
        const auto received = host.bulkIn(kBulkIn, 4096);
        EXPECT_EQ(received.status, 0);
        EXPECT_EQ(received.data, pattern(1100)) << "a short packet ends the transfer";
        EXPECT_EQ(writer->result(), Outcome{1100});
    }
    {
        auto writer = write(1024);
        // A 512-byte request takes exactly one packet and leaves the second packet to the next
        // bulkIn.
        EXPECT_EQ(host.bulkIn(kBulkIn, 512).data, pattern(512));
        EXPECT_FALSE(writer->finished(kSettle)) << "the write waits until the host has it all";
        EXPECT_EQ(host.bulkIn(kBulkIn, 512).actual, 512u);
        EXPECT_EQ(writer->result(), Outcome{1024});
    }
    {
        // Whole packets do not end a transfer; a zero-length packet does.
        auto writer = write(1024);
        // The transfer runs on its own thread because two whole packets leave it open. The
        // 1024-byte write returns on its own, and the zero-length write then completes the
        // transfer.
        auto received = std::async(std::launch::async, [&] { return host.bulkIn(kBulkIn, 4096); });
        EXPECT_EQ(writer->result(), Outcome{1024});
        auto zeroLength = write(0);
        EXPECT_EQ(received.get().data, pattern(1024));
        EXPECT_EQ(zeroLength->result(), Outcome{0});
    }
    {
        auto writer = write(0);
        // A host request of length 0 meets the gadget's zero-length write.
        const auto received = host.bulkIn(kBulkIn, 0);
        EXPECT_EQ(received.status, 0);
        EXPECT_TRUE(received.data.empty());
        EXPECT_EQ(writer->result(), Outcome{0});
    }
    {
        // The host asked for 100 bytes of a 512-byte packet. It gets those 100 with -EOVERFLOW,
        // while the gadget's write still counts all 512.
        auto writer = write(512);
        const auto received = host.bulkIn(kBulkIn, 100);
        EXPECT_EQ(received.status, -EOVERFLOW);
        EXPECT_EQ(received.data, pattern(100));
        EXPECT_EQ(writer->result(), Outcome{512});
    }
}

TEST_F(SimulatedUsbHostTest, HostPacketsFillTheGadgetsReads)
{
    auto io = runGadget();
    ASSERT_EQ(enable(*io, kBulkOut, TransferType::bulk, 512), 0);
    Bytes buffer(4096);
    // Each read is a separate blocking request into the shared 4096-byte buffer.
    const auto read = [&](std::uint32_t length) { return await([&] { return io->readEndpoint(0, buffer.data(), length); }); };
    {
        const Bytes data = pattern(1100);
        auto sent = std::async(std::launch::async, [&] { return host.bulkOut(kBulkOut, data); });
        // The host's 1100 bytes arrive as 512, 512 and 76. Each read takes one packet, and the
        // third gets the last 76 bytes, data[1024..1100).
        EXPECT_EQ(read(512), Outcome{512});
        EXPECT_EQ(read(512), Outcome{512});
        EXPECT_EQ(read(512), Outcome{76});
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 76), Bytes(data.begin() + 1024, data.end()));
        EXPECT_EQ(sent.get().actual, 1100u);
    }
    {
        // Sent in order from one thread: two whole packets, then a zero-length transfer, which the
        // single 4096-byte read needs in order to return.
        auto sent = std::async(std::launch::async, [&] {
            host.bulkOut(kBulkOut, pattern(1024));
            return host.bulkOut(kBulkOut, {});
        });
        EXPECT_EQ(read(4096), Outcome{1024}) << "whole packets, then a zero-length one";
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 1024), pattern(1024));
        EXPECT_EQ(sent.get().status, 0);
    }
    {
        auto sent = std::async(std::launch::async, [&] { return host.bulkOut(kBulkOut, pattern(512)); });
        // A read of 100 bytes against a 512-byte packet fails with EOVERFLOW instead of returning
        // part of it, while the host side still succeeds.
        EXPECT_EQ(read(100), failure(EOVERFLOW));
        EXPECT_EQ(sent.get().status, 0);
    }
}

TEST_F(SimulatedUsbHostTest, IsochronousPacketsKeepTheirBounds)
{
    auto io = runGadget();
    ASSERT_EQ(enable(*io, kIsoOut, TransferType::isochronous, kIsoPacketSize), 0);
    // Here handles count from 0 in the order of enabling, so kIsoOut is read as endpoint 0 and
    // kIsoIn written as endpoint 1.
    ASSERT_EQ(enable(*io, kIsoIn, TransferType::isochronous, kIsoPacketSize), 1);
    std::uint8_t buffer[kIsoPacketSize];
    {
        // Three packets: {1, 2, 3}, an empty one, and {4}.
        auto sent = std::async(std::launch::async, [&] { return host.isoOut(kIsoOut, {{1, 2, 3}, {}, {4}}); });
        const auto read = [&] { return await([&] { return io->readEndpoint(0, buffer, sizeof buffer); }); };
        EXPECT_EQ(read(), Outcome{3}) << "each packet ends a read";
        EXPECT_EQ(read(), failure(ENODATA)) << "an empty packet";
        EXPECT_EQ(read(), Outcome{1});
        const auto result = sent.get();
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.packets, 3u);
    }
    {
        // isoIn waits for two packets. The 100-byte write and the zero-length write become one
        // packet each.
        auto received = std::async(std::launch::async, [&] { return host.isoIn(kIsoIn, 2); });
        EXPECT_EQ(await([&] { return io->writeEndpoint(1, buffer, 100); }), Outcome{100});
        EXPECT_EQ(await([&] { return io->writeEndpoint(1, buffer, 0); }), Outcome{0});
        const auto result = received.get();
        EXPECT_EQ(result.status, 0);
        ASSERT_EQ(result.packets.size(), 2u);
        EXPECT_EQ(result.packets[0].size(), 100u);
        EXPECT_TRUE(result.packets[1].empty());
    }
    // A packet of kIsoPacketSize + 1 = 257 bytes is refused.
    EXPECT_EQ(host.isoOut(kIsoOut, {Bytes(kIsoPacketSize + 1)}).status, -EMSGSIZE);
    EXPECT_EQ(host.bulkIn(kIsoIn, 10).status, -EINVAL) << "a bulk transfer on an isochronous endpoint";
}

// As the kernel's dummy controller: a transfer to an endpoint that is not enabled fails at
// once, one to an enabled endpoint waits for the gadget's request (a NAK) and fails when
// the endpoint is disabled meanwhile.
TEST_F(SimulatedUsbHostTest, AnInTransferWaitsForTheGadgetButNotForAMissingEndpoint)
{
    auto io = runGadget();
    // With kWait as the time-out, the -EPROTO comes at once from the missing endpoint, not from
    // waiting.
    EXPECT_EQ(host.bulkIn(kBulkIn, 64, kWait).status, -EPROTO) << "not enabled yet";
    EXPECT_EQ(host.bulkOut(kBulkOut, pattern(4), kWait).status, -EPROTO);
    ASSERT_EQ(enable(*io, kBulkIn, TransferType::bulk, 512), 0);
    auto received = std::async(std::launch::async, [&] { return host.bulkIn(kBulkIn, 64, kWait); });
    // After kSettle the IN transfer is still waiting for a request from the gadget.
    EXPECT_EQ(received.wait_for(kSettle), std::future_status::timeout);
    const Bytes data = pattern(10);
    EXPECT_EQ(await([&] { return io->writeEndpoint(0, data.data(), 10); }), Outcome{10});
    EXPECT_EQ(received.get().data, data);
    // With nothing written, the short 100 ms time-out ends in -ETIMEDOUT.
    EXPECT_EQ(host.bulkIn(kBulkIn, 64, 100ms).status, -ETIMEDOUT) << "no request of the gadget";
    auto abandoned = std::async(std::launch::async, [&] { return host.bulkIn(kBulkIn, 64, kWait); });
    EXPECT_EQ(abandoned.wait_for(kSettle), std::future_status::timeout);
    // Disabling endpoint 0 while the transfer waits ends that transfer with -EPROTO.
    ASSERT_EQ(io->disableEndpoint(0), 0);
    EXPECT_EQ(abandoned.get().status, -EPROTO);
}

TEST_F(SimulatedUsbHostTest, AHaltStallsTheHostUntilItClearsIt)
{
    auto io = runGadget();
    ASSERT_EQ(enable(*io, kBulkIn, TransferType::bulk, 512), 0);
    EXPECT_EQ(io->setEndpointHalt(0), 0);
    EXPECT_EQ(host.bulkIn(kBulkIn, 512).status, -EPIPE);
    EXPECT_EQ(host.bulkIn(kBulkIn, 512).status, -EPIPE) << "the halt stays";
    // The first enabled endpoint, kBulkIn, reports its halt to the host.
    EXPECT_TRUE(host.endpoints().front().halted);
    EXPECT_EQ(host.clearHalt(kBulkIn), 0);
    const Bytes data = pattern(3);
    // The write blocks on its own thread until bulkIn takes the data.
    BlockingRequest write([&] { return io->writeEndpoint(0, data.data(), 3); });
    EXPECT_EQ(host.bulkIn(kBulkIn, 512).data, data);
    EXPECT_EQ(write.result(), Outcome{3});
}

} // namespace
