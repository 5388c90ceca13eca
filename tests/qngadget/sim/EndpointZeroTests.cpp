// Control transfers through endpoint 0 of the simulated host: the gadget answers a pending
// request of the right direction, its failures reach the host, and the controller answers
// the standard requests that never reach the gadget.
#include "qngadget/sim/SimulatedUsbHostFixture.h"

#include <cerrno>

using namespace simhosttest;

namespace {

TEST_F(SimulatedUsbHostTest, Ep0AnswersNeedAPendingRequestOfTheirDirection)
{
    auto io = runGadget();
    std::uint8_t buffer[8] = {};
    EXPECT_EQ(outcome(io->ep0Read(buffer, 0)), failure(EBUSY));
    EXPECT_EQ(outcome(io->ep0Write(buffer, 1, true)), failure(EBUSY));
    EXPECT_EQ(outcome(io->ep0Stall()), failure(EBUSY));

    auto in = startControl(kVendorIn);
    ASSERT_EQ(nextControl(*io), kVendorIn);
    EXPECT_EQ(outcome(io->ep0Read(buffer, 4)), failure(EBUSY));
    const Bytes answer{9, 8, 7};
    EXPECT_EQ(io->ep0Write(answer.data(), 3, true), 3);
    const auto inResult = in.get();
    EXPECT_EQ(inResult.status, 0);
    EXPECT_EQ(inResult.data, answer) << "a short answer ends the data stage";

    // A device-to-host request without data stage is acknowledged with a read.
    const SetupPacket noData{0xc0, 3, 0, 0, 0};
    auto empty = startControl(noData);
    ASSERT_EQ(nextControl(*io), noData);
    EXPECT_EQ(outcome(io->ep0Write(buffer, 0, false)), failure(EBUSY));
    EXPECT_EQ(io->ep0Read(nullptr, 0), 0);
    EXPECT_EQ(empty.get().status, 0);
}

TEST_F(SimulatedUsbHostTest, Ep0ReadTakesTheDataStageAndEndsTheRequest)
{
    auto io = runGadget();
    const Bytes data{1, 2, 3};
    auto out = startControl(kVendorOut, data);
    ASSERT_EQ(nextControl(*io), kVendorOut);
    std::uint8_t buffer[8] = {};
    EXPECT_EQ(outcome(io->ep0Write(buffer, 3, false)), failure(EBUSY));
    ASSERT_EQ(io->ep0Read(buffer, sizeof buffer), 3);
    EXPECT_EQ(Bytes(buffer, buffer + 3), data);
    EXPECT_EQ(out.get().status, 0);
    EXPECT_EQ(outcome(io->ep0Stall()), failure(EBUSY)) << "a stall after the status stage";
}

TEST_F(SimulatedUsbHostTest, Ep0FailuresReachTheHost)
{
    auto io = runGadget();
    std::uint8_t buffer[8] = {};
    {
        auto stalled = startControl(kVendorIn);
        ASSERT_TRUE(nextControl(*io));
        EXPECT_EQ(io->ep0Stall(), 0);
        EXPECT_EQ(stalled.get().status, -EPIPE);
    }
    {
        // A request without data stage waits for its status stage, which a stall fails.
        auto refused = startControl({0x40, 3, 0, 0, 0});
        ASSERT_TRUE(nextControl(*io));
        EXPECT_EQ(refused.wait_for(kSettle), std::future_status::timeout);
        EXPECT_EQ(io->ep0Stall(), 0);
        EXPECT_EQ(refused.get().status, -EPIPE);
    }
    {
        auto tooLong = startControl(kVendorIn);
        ASSERT_TRUE(nextControl(*io));
        EXPECT_EQ(outcome(io->ep0Write(buffer, 5, false)), failure(EOVERFLOW));
        EXPECT_EQ(tooLong.get().status, -EOVERFLOW);
    }
    {
        auto tooShort = startControl(kVendorOut, {1, 2, 3});
        ASSERT_TRUE(nextControl(*io));
        EXPECT_EQ(outcome(io->ep0Read(buffer, 2)), failure(EOVERFLOW));
        EXPECT_EQ(tooShort.get().status, -EOVERFLOW);
    }
    {
        // The host gives up, as Linux unlinks a transfer: the request stays pending, and the
        // gadget's late answer waits for the host's next request, which finds it stale.
        auto unanswered = startControl(kVendorIn);
        ASSERT_TRUE(nextControl(*io));
        EXPECT_EQ(unanswered.get().status, -ETIMEDOUT);
        BlockingRequest late([&] { return io->ep0Write(buffer, 4, false); });
        EXPECT_FALSE(late.finished(kSettle));
        EXPECT_EQ(outcome(io->ep0Stall()), failure(EBUSY)) << "while the late answer waits";
        auto next = startControl(kVendorIn);
        EXPECT_EQ(late.result(), failure(EOVERFLOW));
        ASSERT_EQ(nextControl(*io), kVendorIn);
        EXPECT_EQ(io->ep0Write(buffer, 4, false), 4);
        EXPECT_EQ(next.get().status, 0);
    }
    {
        // Until the gadget answers a request given up, the next one is refused; a signal takes
        // the late answer back, which ends the pending request.
        auto unanswered = startControl(kVendorIn);
        ASSERT_TRUE(nextControl(*io));
        EXPECT_EQ(unanswered.get().status, -ETIMEDOUT);
        EXPECT_EQ(host.control(kVendorIn).status, -EPIPE);
        BlockingRequest late([&] { return io->ep0Write(buffer, 4, false); });
        EXPECT_FALSE(late.finished(kSettle));
        EXPECT_EQ(late.interrupt(), failure(EINTR));
        auto next = startControl(kVendorIn);
        ASSERT_EQ(nextControl(*io), kVendorIn);
        EXPECT_EQ(io->ep0Write(buffer, 4, false), 4);
        EXPECT_EQ(next.get().status, 0);
    }
    {
        // 64 of 255 bytes asked: whole packets end the data stage only with the controller's
        // zero-length packet; without it the host waits for more.
        const SetupPacket longRequest{0xc0, 1, 0, 0, 255};
        const Bytes packet(64, 0x5a);
        auto unended = startControl(longRequest);
        ASSERT_TRUE(nextControl(*io));
        EXPECT_EQ(io->ep0Write(packet.data(), 64, false), 64);
        EXPECT_EQ(unended.get().status, -ETIMEDOUT);
        auto ended = startControl(longRequest);
        ASSERT_TRUE(nextControl(*io));
        EXPECT_EQ(io->ep0Write(packet.data(), 64, true), 64);
        const auto endedResult = ended.get();
        EXPECT_EQ(endedResult.status, 0);
        EXPECT_EQ(endedResult.data, packet);
    }
    EXPECT_EQ(host.control(kVendorOut, {1, 2}).status, -EINVAL) << "data of another size than wLength";
}

TEST_F(SimulatedUsbHostTest, TheControllerAnswersStatusAddressAndHaltRequests)
{
    auto io = runGadget();
    const int handle = enable(*io, kBulkIn, TransferType::bulk, 512);
    ASSERT_EQ(handle, 0);
    const SetupPacket endpointStatus{kDeviceToHost | kRecipientEndpoint, kGetStatus, 0, kBulkIn, 2};
    EXPECT_EQ(host.control(endpointStatus).data, (Bytes{0, 0}));
    EXPECT_EQ(host.control({kRecipientEndpoint, kSetFeature, kEndpointHalt, kBulkIn, 0}).status, 0);
    EXPECT_EQ(host.control(endpointStatus).data, (Bytes{1, 0}));
    EXPECT_EQ(host.clearHalt(kBulkIn), 0);
    EXPECT_EQ(host.control(endpointStatus).data, (Bytes{0, 0}));
    EXPECT_EQ(host.control({kRecipientDevice, kSetFeature, kDeviceRemoteWakeup, 0, 0}).status, 0);
    EXPECT_EQ(host.control({kDeviceToHost, kGetStatus, 0, 0, 2}).data, (Bytes{2, 0}));
    EXPECT_EQ(host.control({kRecipientDevice, kSetAddress, 5, 0, 0}).status, 0);
    EXPECT_EQ(host.clearHalt(0x85), -EPIPE) << "an endpoint that is not enabled";
    EXPECT_TRUE(host.controlRequests().empty());
}

} // namespace
