// The Raw Gadget file of the simulated host answers the gadget's requests as the kernel
// does: initialisation and run, the event queue, and which endpoints it enables and how it
// numbers them.
#include "qngadget/sim/SimulatedUsbHostFixture.h"

#include <cerrno>

using namespace simhosttest;

namespace {

// Before init, run and event fetches fail with EINVAL; init takes one valid speed only once;
// endpoint info is refused until run connects the gadget.
TEST_F(SimulatedUsbHostTest, InitialisationAndRunAnswerAsTheKernel)
{
    auto io = host.open();
    EXPECT_TRUE(host.gadgetOpen());
    EXPECT_EQ(outcome(io->run()), failure(EINVAL));
    RawGadgetEvent event;
    EXPECT_EQ(outcome(io->fetchEvent(event)), failure(EINVAL));
    // Speed 4 is outside the accepted values and fails init with EINVAL.
    EXPECT_EQ(outcome(io->init("dummy_udc", "dummy_udc.0", 4)), failure(EINVAL));
    EXPECT_EQ(outcome(io->init("dummy_udc", "dummy_udc.0", RAW_SPEED_FULL)), Outcome{});
    EXPECT_EQ(outcome(io->init("dummy_udc", "dummy_udc.0", RAW_SPEED_FULL)), failure(EBUSY));
    EXPECT_EQ(outcome(io->endpointsInfo()), failure(EINVAL));
    EXPECT_FALSE(host.connected());

    EXPECT_EQ(outcome(io->run()), Outcome{});
    EXPECT_EQ(fetchedType(*io), RAW_EVENT_CONNECT);
    EXPECT_TRUE(host.waitForConnect(kWait));
    EXPECT_EQ(host.speed(), RAW_SPEED_FULL);
    // The controller offers 15 endpoints besides endpoint 0, the same count of handles that enable
    // hands out.
    EXPECT_EQ(io->endpointsInfo(), 15);
    EXPECT_EQ(outcome(io->run()), failure(EINVAL));

    auto wrongNames = host.open();
    // Init accepts any names, but run fails with ENODEV because these names are not the simulated
    // controller's.
    ASSERT_EQ(wrongNames->init("20980000.usb", "20980000.usb", RAW_SPEED_HIGH), 0);
    EXPECT_EQ(outcome(wrongNames->run()), failure(ENODEV));
    EXPECT_EQ(outcome(wrongNames->endpointsInfo()), failure(EINVAL));
    // The right names still fail run, with EBUSY, while the first gadget runs.
    auto second = host.open();
    ASSERT_EQ(second->init("dummy_udc", "dummy_udc.0", RAW_SPEED_HIGH), 0);
    EXPECT_EQ(outcome(second->run()), failure(EBUSY));

    // Closing the first gadget frees the controller; the new one passes speed 0 and connects at
    // high speed.
    io.reset();
    EXPECT_TRUE(host.waitForDisconnect(kWait));
    auto next = host.open();
    ASSERT_EQ(next->init("dummy_udc", "dummy_udc.0", 0), 0);
    EXPECT_EQ(next->run(), 0);
    EXPECT_TRUE(host.waitForConnect(kWait));
    EXPECT_EQ(host.speed(), RAW_SPEED_HIGH) << "speed 0 is high speed";
}

// The queue holds 16 events, so the connect event and 15 resets fill it and the 16th reset
// overflows it; from then on the gadget's event fetches and enables fail with EINVAL and the
// host's control requests stall.
TEST_F(SimulatedUsbHostTest, AnOverflowingEventQueueFailsTheGadget)
{
    auto io = openRunning(host, RAW_SPEED_HIGH);
    // The connect event and 15 resets fill the queue.
    for (int i = 0; i < 16; ++i)
        EXPECT_TRUE(host.reset());
    RawGadgetEvent event;
    EXPECT_EQ(outcome(io->fetchEvent(event)), failure(EINVAL));
    EXPECT_EQ(outcome(enable(*io, kBulkIn, TransferType::bulk, 512)), failure(EINVAL));
    EXPECT_EQ(host.control(kVendorIn).status, -EPIPE);
}

TEST_F(SimulatedUsbHostTest, EnableRejectsWhatTheControllerCannotTake)
{
    // Each row is a raw endpoint descriptor, the speed it is enabled at and the outcome expected.
    struct Row {
        const char* what;
        std::uint8_t speed;
        std::array<std::uint8_t, kRawEndpointDescriptorSize> descriptor;
        Outcome expected;
    };
    auto notEndpoint = endpoint(kBulkIn, TransferType::bulk, 512);
    // Byte 1 is bDescriptorType; overwriting it makes the descriptor no longer an endpoint
    // descriptor.
    notEndpoint[1] = kInterfaceDescriptor;
    // In wMaxPacketSize, bits 11 and 12 ask for extra transactions per microframe and the low 11
    // bits give the size, so 0x0800 sets a multiplier on a size of 0, and 0x1000 | 1024 is a
    // 1024-byte high-bandwidth size.
    const std::vector<Row> rows{
        {"packet size 0", RAW_SPEED_HIGH, endpoint(kBulkIn, TransferType::bulk, 0), failure(EINVAL)},
        {"size 0 in the low 11 bits", RAW_SPEED_HIGH, endpoint(kIsoIn, TransferType::isochronous, 0x0800),
         failure(EINVAL)},
        {"another descriptor type", RAW_SPEED_HIGH, notEndpoint, failure(EINVAL)},
        {"endpoint number 0", RAW_SPEED_HIGH, endpoint(0x80, TransferType::bulk, 512), failure(EINVAL)},
        {"a control endpoint", RAW_SPEED_HIGH, endpoint(0x01, TransferType::control, 64), failure(EINVAL)},
        {"bulk at low speed", RAW_SPEED_LOW, endpoint(kBulkIn, TransferType::bulk, 8), failure(EINVAL)},
        {"bulk above 512 at high speed", RAW_SPEED_HIGH, endpoint(kBulkIn, TransferType::bulk, 1024), failure(EINVAL)},
        {"isochronous above 1023 at full speed", RAW_SPEED_FULL, endpoint(kIsoIn, TransferType::isochronous, 1024),
         failure(EINVAL)},
        {"high bandwidth at full speed", RAW_SPEED_FULL, endpoint(kIsoIn, TransferType::isochronous, 0x1000 | 64),
         failure(EINVAL)},
        {"high bandwidth interrupt at high speed", RAW_SPEED_HIGH,
         endpoint(kInterruptIn, TransferType::interrupt, 0x1000 | 1024), Outcome{}},
        {"interrupt of 8 at low speed", RAW_SPEED_LOW, endpoint(kInterruptIn, TransferType::interrupt, 8), Outcome{}},
    };
    for (const auto& row : rows) {
        // Every row gets a fresh gadget at its own speed, so one row's enabled endpoint cannot
        // affect the next.
        auto io = runGadget(row.speed);
        EXPECT_EQ(outcome(enable(*io, row.descriptor)), row.expected) << row.what;
    }
}

// After handle 1 is freed, 0x04 takes it back; numbers 5 to 15 then get handles 3 to 13, that is
// number - 2, and 0x82, a different address from 0x02, gets 14, the last of handles 0 to 14.
TEST_F(SimulatedUsbHostTest, HandlesAreTheLowestFreeFromZero)
{
    auto io = runGadget();
    EXPECT_EQ(enable(*io, 0x81, TransferType::bulk, 512), 0);
    EXPECT_EQ(enable(*io, 0x02, TransferType::bulk, 512), 1);
    EXPECT_EQ(enable(*io, 0x83, TransferType::interrupt, 64), 2);
    EXPECT_EQ(outcome(enable(*io, 0x02, TransferType::bulk, 512)), failure(EBUSY)) << "an address enabled twice";
    EXPECT_EQ(io->disableEndpoint(1), 0);
    EXPECT_EQ(enable(*io, 0x04, TransferType::bulk, 512), 1);
    for (std::uint8_t number = 5; number <= 15; ++number)
        EXPECT_EQ(enable(*io, number, TransferType::bulk, 512), number - 2);
    EXPECT_EQ(enable(*io, 0x82, TransferType::bulk, 512), 14);
    EXPECT_EQ(outcome(enable(*io, 0x86, TransferType::bulk, 512)), failure(EBUSY)) << "all 15 taken";
}

// Handle 1 was disabled, 3 was never handed out and 99 is past the 15 handles; each request on any
// of them fails with EINVAL.
TEST_F(SimulatedUsbHostTest, RequestsOnUnknownOrDisabledHandlesAreInvalid)
{
    auto io = runGadget();
    ASSERT_EQ(enable(*io, kBulkIn, TransferType::bulk, 512), 0);
    ASSERT_EQ(enable(*io, kBulkOut, TransferType::bulk, 512), 1);
    ASSERT_EQ(enable(*io, kIsoIn, TransferType::isochronous, 256), 2);
    ASSERT_EQ(io->disableEndpoint(1), 0);
    std::uint8_t buffer[4] = {};
    for (const std::uint32_t handle : {1u, 3u, 99u}) {
        EXPECT_EQ(outcome(io->writeEndpoint(handle, buffer, 4)), failure(EINVAL)) << handle;
        EXPECT_EQ(outcome(io->readEndpoint(handle, buffer, 4)), failure(EINVAL)) << handle;
        EXPECT_EQ(outcome(io->disableEndpoint(handle)), failure(EINVAL)) << handle;
        EXPECT_EQ(outcome(io->setEndpointHalt(handle)), failure(EINVAL)) << handle;
    }
    EXPECT_EQ(outcome(io->readEndpoint(0, buffer, 4)), failure(EINVAL)) << "a read on an IN endpoint";
    EXPECT_EQ(outcome(io->setEndpointHalt(2)), failure(EINVAL)) << "isochronous endpoints do not halt";
}

} // namespace
