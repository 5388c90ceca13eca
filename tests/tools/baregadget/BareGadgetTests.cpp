// The bare isochronous gadget against the simulated USB host: it enumerates from memory,
// streams both ways on setting 1, counts what moved and ends with the stream.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "baregadget/BareGadget.h"
#include "qngadget/WakeUpSignal.h"
#include "qngadget/sim/SimulatedUsbHost.h"

using namespace usbsim;
using namespace std::chrono_literals;

namespace {

// These match the gadget's setting-1 endpoints and their packet size.
constexpr std::uint8_t kIsoIn = 0x83;
constexpr std::uint8_t kIsoOut = 0x04;
constexpr std::uint16_t kPacketSize = 1024;
constexpr std::uint8_t kGetInterface = 10;
constexpr std::uint8_t kTypeVendor = 0x40;

// Byte i is i % 63. The test expects every IN packet to equal this and counts an OUT packet that
// differs from it as wrong.
std::vector<std::uint8_t> patternPacket(std::size_t length)
{
    std::vector<std::uint8_t> packet(length);
    for (std::size_t i = 0; i < length; ++i)
        packet[i] = static_cast<std::uint8_t>(i % 63);
    return packet;
}

SetupPacket setInterface(std::uint16_t alternate)
{
    return {kRecipientInterface, kSetInterface, alternate, 0, 0};
}

// A bare gadget serving its one stream on a thread, on the simulated host's controller.
class BareGadgetTest : public ::testing::Test {
protected:
    // SetUp leaves every test streaming. It starts the controller, runs serveOneStream on its own
    // thread so that enumeration gets answers, then checks the descriptors and selects setting 1.
    void SetUp() override
    {
        ASSERT_TRUE(installWakeUpHandler());
        io = host.open();
        ASSERT_EQ(io->init("dummy_udc", "dummy_udc.0", RAW_SPEED_HIGH), 0);
        ASSERT_EQ(io->run(), 0);
        // An interval of 4 means the endpoints serve every 2^3 microframes.
        gadget = std::make_unique<baregadget::BareGadget>(*io, 4);
        served = std::async(std::launch::async, [this] { return gadget->serveOneStream(error); });
        ASSERT_TRUE(host.waitForConnect(5s));
        std::string reason;
        const std::optional<EnumeratedDevice> device = host.enumerate(&reason);
        ASSERT_TRUE(device) << reason;
        EXPECT_EQ(device->idVendor(), 0x1d6b);
        EXPECT_EQ(device->idProduct(), 0x0110);
        EXPECT_EQ(device->configuration, 1);
        // Setting 0 has no endpoints.
        EXPECT_TRUE(host.endpoints().empty()) << "setting 0 has no endpoints";
        ASSERT_EQ(host.control(setInterface(1)).status, 0);
    }

    void TearDown() override
    {
        // The host is shut down before the wait. served.valid() is false once counts() has called
        // get(), so the wait is then skipped.
        host.shutDown();
        if (served.valid())
            served.wait();
    }

    // The counts the gadget ends with, once its run has ended.
    std::string counts()
    {
        // Waits at most 5 s, so a run that never ends fails the test instead of blocking it.
        EXPECT_EQ(served.wait_for(5s), std::future_status::ready) << "the run did not end with the stream";
        const std::string lines = served.get();
        EXPECT_EQ(error, "");
        return lines;
    }

    SimulatedUsbHost host;
    std::unique_ptr<RawGadgetIo> io;
    std::unique_ptr<baregadget::BareGadget> gadget;
    std::string error;
    std::future<std::string> served;
};

} // namespace

TEST_F(BareGadgetTest, StreamsThePatternInCountsAndChecksOutAndEndsWithSettingZero)
{
    const std::vector<EndpointInfo> endpoints = host.endpoints();
    ASSERT_EQ(endpoints.size(), 2u);
    for (const EndpointInfo& endpoint : endpoints) {
        EXPECT_TRUE(endpoint.address == kIsoIn || endpoint.address == kIsoOut) << int{endpoint.address};
        EXPECT_EQ(endpoint.type, TransferType::isochronous);
        EXPECT_EQ(endpoint.maxPacketSize, kPacketSize);
    }
    // GET_INTERFACE reports the alternate selected in SetUp.
    EXPECT_EQ(host.control({kDeviceToHost | kRecipientInterface, kGetInterface, 0, 0, 1}).data,
              std::vector<std::uint8_t>{1});
    // A request the device does not know is refused, and the stream goes on.
    EXPECT_EQ(host.control({kDeviceToHost | kTypeVendor, 1, 0, 0, 4}).status, -EPIPE);

    const IsoInResult in = host.isoIn(kIsoIn, 12);
    ASSERT_EQ(in.status, 0);
    ASSERT_EQ(in.packets.size(), 12u);
    for (const auto& packet : in.packets)
        EXPECT_EQ(packet, patternPacket(kPacketSize));

    std::vector<std::uint8_t> offPattern = patternPacket(kPacketSize);
    // Flips one bit so that exactly one OUT packet breaks the pattern.
    offPattern[700] ^= 1;
    const IsoOutResult out =
        host.isoOut(kIsoOut, {patternPacket(kPacketSize), patternPacket(100), {}, offPattern, patternPacket(1)});
    ASSERT_EQ(out.status, 0);
    ASSERT_EQ(out.packets, 5u);

    // Returning to setting 0 ends the stream, which ends the gadget's run with its counts.
    ASSERT_EQ(host.control(setInterface(0)).status, 0);
    // 12 IN packets of 1024 bytes make 12288.
    EXPECT_EQ(counts(), "bare in packets=12 bytes=12288 failed=0\n"
                        "bare out packets=5 bytes=2149 failed=0 wrong=1");
    EXPECT_TRUE(host.endpoints().empty());
}

TEST_F(BareGadgetTest, AResetDuringTheStreamEndsIt)
{
    ASSERT_EQ(host.isoIn(kIsoIn, 3).packets.size(), 3u);
    // A bus reset ends the stream like leaving setting 1.
    ASSERT_TRUE(host.reset());
    const std::string lines = counts();
    // Only the IN line's start is pinned, 3 × 1024 = 3072 bytes, because the rest depends on when
    // the reset lands.
    EXPECT_EQ(lines.rfind("bare in packets=3 bytes=3072 ", 0), 0u) << lines;
}
