/*
 * Tests the transfer handler behind the fake server from the client's side. Each test builds
 * devices and starts a server whose handlers are the device model and the transfer handler. It
 * then logs clients in over TCP, takes a device with use, and sends requests built by the
 * transfertest helpers. Replies are compared byte for byte with replies rebuilt here, and the
 * handler's per-device activity counters and log lines are checked afterwards. start must run
 * before join or holder. waitFor gives state that changes in the background up to kWait to reach a
 * condition.
 */
#include "TransferRequests.h"

#include "fakeserver/BuiltInDescriptors.h"
#include "fakeserver/DeviceModel.h"
#include "fakeserver/DiskImage.h"
#include "fakeserver/FakeServer.h"
#include "fakeserver/TransferHandler.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using namespace transfertest;
using fakeserver::DataBehaviour;
using fakeserver::DescriptorKind;
using fakeserver::Device;
using fakeserver::DeviceActivity;

namespace {

constexpr auto kWait = 5s;
// The kind sent with each bulk request; the handler refuses an endpoint that is asked as the wrong
// kind.
constexpr std::uint32_t kBulk = 3;
constexpr std::uint32_t kInterrupt = 1;

// builtInDescriptors is passed the whole device, so its fields are set first. idProduct follows
// the address, so each device differs.
Device device(std::uint32_t address, DescriptorKind kind, DataBehaviour behaviour = DataBehaviour::Echo,
              fakeserver::Speed speed = fakeserver::Speed::High)
{
    Device device;
    device.address = address;
    device.idVendor = 0x1234;
    device.idProduct = static_cast<std::uint16_t>(address);
    device.speed = speed;
    device.behaviour = behaviour;
    device.pattern = fakeserver::SourcePattern::Mod63;
    device.descriptors = fakeserver::builtInDescriptors(kind, device);
    return device;
}

// IN requests name their direction in the request word; the tag is the client's endpoint handle.
Context inOf(std::uint32_t address, std::uint32_t tag)
{
    return {address, 1, tag};
}

Context outOf(std::uint32_t address, std::uint32_t tag)
{
    return {address, 0, tag};
}

// A bulk reply carries a 4-byte status and then the data, and the header's length counts both: a
// 512-byte reply declares 516.
Bytes bulkReply(const Context& context, std::int32_t status, const Bytes& data = {})
{
    return concat({replyHeader(19, context, static_cast<std::uint32_t>(4 + data.size())),
                   le32(static_cast<std::uint32_t>(status)), data});
}

// A control reply echoes the 8-byte setup, then the status and the data length before the data,
// hence the 16 extra bytes in the declared length.
Bytes controlReply(std::uint32_t address, const Bytes& setup, std::int32_t status, const Bytes& data = {})
{
    return concat({replyHeader(14, {address}, static_cast<std::uint32_t>(16 + data.size())), setup,
                   le32(static_cast<std::uint32_t>(status)), le32(static_cast<std::uint32_t>(data.size())), data});
}

// One logged-in client of the fake server, its hello already read.
struct Client {
    // socket is the client's own end; connection is the server's record of it.
    std::unique_ptr<testclient::TestClient> socket;
    std::shared_ptr<fakeserver::ServerConnection> connection;

    void send(const Bytes& message) { ASSERT_TRUE(socket->send(testclient::plainFrame(message))); }

    // The next message from the server; with a failure when none comes.
    Bytes next()
    {
        const auto frame = socket->readFrame();
        EXPECT_TRUE(frame) << "no message";
        // On failure, 33 bytes of 0xff still let callers index byte 0 without throwing, and they
        // match no expected reply.
        return frame ? frame->message() : Bytes(33, 0xff);
    }

    // The server answers a ping only after everything it queued before.
    void expectNothingMore()
    {
        ASSERT_TRUE(socket->sendMessage(10));
        EXPECT_EQ(next().at(0), 11);
    }

    void use(std::uint32_t address)
    {
        send(request(25, {address}, {}));
        const Bytes ack = next();
        EXPECT_EQ(ack.at(0), 39);
        // The 32-bit field at byte 33 of the acknowledgement must be 1 for the device to count as
        // taken.
        EXPECT_EQ(i32(ack, 33), 1);
    }

    void stopUsing(std::uint32_t address)
    {
        send(request(35, {address}, {}));
        EXPECT_EQ(next().at(0), 7);
    }

    // Sends a control request and returns its reply.
    Bytes control(std::uint32_t address, const Bytes& setup, const Bytes& data = {})
    {
        send(transfertest::control(address, setup, data));
        return next();
    }
};

class FakeServerTransfers : public testing::Test {
protected:
    void start(std::vector<Device> devices)
    {
        model_ = std::make_shared<fakeserver::DeviceModel>(fakeserver::Uuid{}, std::move(devices));
        // The handler's lines go to logged_ under logMutex_, which logged() also takes, so a test
        // can read them while the server adds more.
        handler_ = std::make_shared<fakeserver::TransferHandler>(model_, [this](const std::string& line) {
            std::lock_guard lock(logMutex_);
            logged_.push_back(line);
        });
        fakeserver::FakeServerOptions options;
        options.handlers = {model_, handler_};
        server_ = std::make_unique<fakeserver::FakeServer>(options);
    }

    Client join()
    {
        // joined_ goes with the wait and grows with each join, so each client's wait is given a
        // different count, starting at 0.
        Client client{std::make_unique<testclient::TestClient>("127.0.0.1", server_->tcpPort()),
                      server_->waitForConnection(kWait, joined_++)};
        EXPECT_TRUE(client.connection);
        // The login must be answered by a message of type 1 before the client is used.
        EXPECT_TRUE(client.socket->sendMessage(0, testclient::loginPayload("client", "host")));
        EXPECT_EQ(client.next().at(0), 1);
        return client;
    }

    // A client holding the device at the address.
    Client holder(std::uint32_t address)
    {
        Client client = join();
        client.use(address);
        return client;
    }

    bool waitFor(std::uint32_t address, const std::function<bool(const DeviceActivity&)>& condition)
    {
        return handler_->waitForActivity(address, condition, kWait);
    }

    bool waitUntilHeld(std::uint32_t address, std::size_t count)
    {
        // Held requests are IN requests the handler keeps unanswered; the wait succeeds once
        // exactly count of them are held.
        return waitFor(address, [&](const DeviceActivity& a) { return a.heldInRequests == count; });
    }

    std::vector<std::string> logged()
    {
        std::lock_guard lock(logMutex_);
        return logged_;
    }

    std::mutex logMutex_;
    std::vector<std::string> logged_;
    std::shared_ptr<fakeserver::DeviceModel> model_;
    std::shared_ptr<fakeserver::TransferHandler> handler_;
    std::unique_ptr<fakeserver::FakeServer> server_;
    std::size_t joined_ = 0;
};

TEST_F(FakeServerTransfers, ControlRequestsAreAnsweredAndLogged)
{
    const Device stick = device(4, DescriptorKind::VendorBulk);
    start({stick});
    Client alice = holder(4);

    // The reply's status is the number of bytes returned, 18, and its data is the first 18 bytes
    // of the built descriptors, though 64 were allowed.
    const Bytes getDevice = setup(0x80, 6, 0x0100, 0, 64);
    const Bytes deviceDescriptor(stick.descriptors.begin(), stick.descriptors.begin() + 18);
    EXPECT_EQ(alice.control(4, getDevice), controlReply(4, getDevice, 18, deviceDescriptor));

    const Bytes setConfiguration = setup(0x00, 9, 1, 0, 0);
    EXPECT_EQ(alice.control(4, setConfiguration), controlReply(4, setConfiguration, 0));

    // The data stage of a host-to-device request is logged, not sent back.
    const Bytes vendorOut = setup(0x40, 1, 0, 0, 3);
    // This echo device fails the vendor request with -32, yet its three data bytes are still
    // logged.
    EXPECT_EQ(alice.control(4, vendorOut, {7, 8, 9}), controlReply(4, vendorOut, -32));

    const DeviceActivity activity = handler_->activity(4);
    // All three requests, the failed one included, appear in controlRequests in the order sent.
    ASSERT_EQ(activity.controlRequests.size(), 3u);
    EXPECT_EQ(activity.controlRequests[0].setup, (fakeserver::SetupPacket{0x80, 6, 0x0100, 0, 64}));
    EXPECT_TRUE(activity.controlRequests[0].data.empty());
    EXPECT_EQ(activity.controlRequests[2].data, (Bytes{7, 8, 9}));
}

TEST_F(FakeServerTransfers, AHidDeviceAnswersItsReportDescriptorAndReports)
{
    start({device(4, DescriptorKind::HidInterrupt, DataBehaviour::Reports)});
    Client alice = holder(4);

    // The reply's status and data are the whole of hidReportDescriptor().
    const Bytes getReport = setup(0x81, 6, 0x2200, 0, 255);
    const auto report = fakeserver::hidReportDescriptor();
    const Bytes reportBytes(report.begin(), report.end());
    EXPECT_EQ(alice.control(4, getReport),
              controlReply(4, getReport, static_cast<std::int32_t>(reportBytes.size()), reportBytes));
    const Bytes setIdle = setup(0x21, 0x0a, 0, 0, 0);
    EXPECT_EQ(alice.control(4, setIdle), controlReply(4, setIdle, 0));

    // Each 8-byte interrupt IN gets a report whose first byte counts up from 0 and whose other
    // seven bytes are 1 to 7.
    for (std::uint8_t number = 0; number < 3; ++number) {
        alice.send(bulkIn(inOf(4, 11), 0x81, kInterrupt, 8));
        EXPECT_EQ(alice.next(), bulkReply(inOf(4, 11), 8, {number, 1, 2, 3, 4, 5, 6, 7}));
    }
}

TEST_F(FakeServerTransfers, EchoHoldsAnInRequestUntilOutDataComes)
{
    start({device(4, DescriptorKind::VendorBulk)});
    Client alice = holder(4);

    alice.send(bulkIn(inOf(4, 21), 0x81, kBulk, 512));
    alice.send(bulkIn(inOf(4, 22), 0x81, kBulk, 512));
    // Nothing has come to echo yet, so both IN requests are held, and expectNothingMore shows that
    // neither was answered.
    ASSERT_TRUE(waitUntilHeld(4, 2));
    alice.expectNothingMore();

    // An empty OUT packet is a packet too: it answers the first request with no data.
    alice.send(bulkOut(outOf(4, 31), 0x02, kBulk, {}));
    EXPECT_EQ(alice.next(), bulkReply(outOf(4, 31), 0));
    // The OUT reply comes first, then the oldest held request, tag 21, with status 0.
    EXPECT_EQ(alice.next(), bulkReply(inOf(4, 21), 0));
    alice.send(bulkOut(outOf(4, 31), 0x02, kBulk, {1, 2, 3}));
    EXPECT_EQ(alice.next(), bulkReply(outOf(4, 31), 3));
    EXPECT_EQ(alice.next(), bulkReply(inOf(4, 22), 3, {1, 2, 3}));

    // Queued data answers at once, split when longer than asked.
    alice.send(bulkOut(outOf(4, 31), 0x02, kBulk, stream(0, 300)));
    EXPECT_EQ(alice.next(), bulkReply(outOf(4, 31), 300));
    alice.send(bulkIn(inOf(4, 21), 0x81, kBulk, 100));
    // The 300 queued bytes go 100 to the 100-byte request and the remaining 200 to the 512-byte
    // one; the status is the count sent.
    EXPECT_EQ(alice.next(), bulkReply(inOf(4, 21), 100, stream(0, 100)));
    alice.send(bulkIn(inOf(4, 21), 0x81, kBulk, 512));
    EXPECT_EQ(alice.next(), bulkReply(inOf(4, 21), 200, stream(100, 200)));
    alice.expectNothingMore();

    const DeviceActivity activity = handler_->activity(4);
    // Three OUT packets, the empty one included, bring 0 + 3 + 300 = 303 bytes. Four IN answers of
    // 0, 3, 100 and 200 bytes send the same 303.
    EXPECT_EQ(activity.endpoints.at(0x02).packetsReceived, 3u);
    EXPECT_EQ(activity.endpoints.at(0x02).bytesReceived, 303u);
    EXPECT_EQ(activity.endpoints.at(0x81).inRequestsAnswered, 4u);
    EXPECT_EQ(activity.endpoints.at(0x81).bytesSent, 303u);
    EXPECT_EQ(activity.heldInRequests, 0u);
}

TEST_F(FakeServerTransfers, SourceAnswersAtOnceAndSinkCounts)
{
    start({device(4, DescriptorKind::VendorBulk, DataBehaviour::SourceSink)});
    Client alice = holder(4);

    alice.send(bulkIn(inOf(4, 1), 0x81, kBulk, 65536));
    // The 65536-byte request is filled in full, and mod63(65536, 512) rebuilds the pattern packet
    // by packet.
    EXPECT_EQ(alice.next(), bulkReply(inOf(4, 1), 65536, mod63(65536, 512)));
    alice.send(bulkIn(inOf(4, 1), 0x81, kBulk, 512));
    EXPECT_EQ(alice.next(), bulkReply(inOf(4, 1), 512, mod63(512, 512)));
    for (int i = 0; i < 3; ++i) {
        alice.send(bulkOut(outOf(4, 2), 0x02, kBulk, mod63(65536, 512)));
        EXPECT_EQ(alice.next(), bulkReply(outOf(4, 2), 65536));
    }
    // Counts are read only once endpoint 0x02 shows activity.
    ASSERT_TRUE(waitFor(4, [](const DeviceActivity& a) { return a.endpoints.contains(0x02); }));
    const DeviceActivity activity = handler_->activity(4);
    EXPECT_EQ(activity.endpoints.at(0x02).bytesReceived, 3u * 65536);
    EXPECT_EQ(activity.endpoints.at(0x02).packetsReceived, 3u);
    EXPECT_EQ(activity.endpoints.at(0x02).patternMismatches, 0u);
    EXPECT_EQ(activity.endpoints.at(0x81).bytesSent, 65536u + 512);
    // Data that keeps to the pattern logs nothing.
    EXPECT_TRUE(logged().empty());
}

TEST_F(FakeServerTransfers, SinkCountsTransfersOffThePatternAndLogsEachRunOnce)
{
    start({device(4, DescriptorKind::VendorBulk, DataBehaviour::SourceSink)});
    Client alice = holder(4);

    Bytes off = mod63(1024, 512);
    // Byte 520 lies 8 bytes into the second 512-byte packet, where the pattern expects 8; 0xee is
    // 238, the value in the log lines.
    off[520] = 0xee;
    // Good, two off, good, off: two runs of three transfers.
    const Bytes good = mod63(1024, 512);
    for (const Bytes& data : {good, off, off, good, off}) {
        alice.send(bulkOut(outOf(4, 2), 0x02, kBulk, data));
        EXPECT_EQ(alice.next(), bulkReply(outOf(4, 2), 1024)) << "the sink takes data off the pattern too";
    }
    ASSERT_TRUE(waitFor(4, [](const DeviceActivity& a) { return a.endpoints.contains(0x02); }));
    const fakeserver::EndpointActivity counts = handler_->activity(4).endpoints.at(0x02);
    EXPECT_EQ(counts.packetsReceived, 5u);
    // Three of the five transfers are off, but only the first of each run logs: the first off
    // transfer (1 so far), then the off transfer after the second good one (3 so far).
    EXPECT_EQ(counts.patternMismatches, 3u);
    EXPECT_EQ(logged(), (std::vector<std::string>{
                            "device 4 endpoint 0x02: OUT data off the pattern at byte 520 (238, not 8); "
                            "1 transfers off it so far",
                            "device 4 endpoint 0x02: OUT data off the pattern at byte 520 (238, not 8); "
                            "3 transfers off it so far"}));
}

TEST_F(FakeServerTransfers, AControlWriteIsReadBack)
{
    start({device(4, DescriptorKind::VendorBulk, DataBehaviour::SourceSink)});
    Client alice = holder(4);

    // Vendor OUT 0x5b stores its five bytes and 0x5c reads them back; each status is the byte
    // count.
    const Bytes write = setup(0x40, 0x5b, 0, 0, 5);
    EXPECT_EQ(alice.control(4, write, {5, 6, 7, 8, 9}), controlReply(4, write, 5));
    const Bytes read = setup(0xc0, 0x5c, 0, 0, 5);
    EXPECT_EQ(alice.control(4, read), controlReply(4, read, 5, {5, 6, 7, 8, 9}));
    const Bytes otherVendor = setup(0x40, 0x5d, 0, 0, 2);
    // An unknown vendor request fails with -32 and leaves the stored bytes as they were, as the
    // last read shows.
    EXPECT_EQ(alice.control(4, otherVendor, {1, 2}), controlReply(4, otherVendor, -32));
    EXPECT_EQ(alice.control(4, read), controlReply(4, read, 5, {5, 6, 7, 8, 9}));
}

TEST_F(FakeServerTransfers, TheChosenInRequestStallsUntilTheHaltIsCleared)
{
    Device stalling = device(4, DescriptorKind::VendorBulk, DataBehaviour::SourceSink);
    // With stallAfter at 2, the first IN request is answered and the second stalls. The halt then
    // lasts, so the third stalls as well.
    stalling.stallAfter = 2;
    start({stalling});
    Client alice = holder(4);

    alice.send(bulkIn(inOf(4, 1), 0x81, kBulk, 4));
    EXPECT_EQ(alice.next(), bulkReply(inOf(4, 1), 4, mod63(4, 512)));
    for (int i = 0; i < 2; ++i) {
        alice.send(bulkIn(inOf(4, 1), 0x81, kBulk, 4));
        EXPECT_EQ(alice.next(), bulkReply(inOf(4, 1), -32));
    }
    // The OUT endpoint goes on.
    alice.send(bulkOut(outOf(4, 2), 0x02, kBulk, {0}));
    EXPECT_EQ(alice.next(), bulkReply(outOf(4, 2), 1));
    // While the halt lasts, the endpoint status for 0x81 reads 1 in its first byte.
    const Bytes getStatus = setup(0x82, 0, 0, 0x81, 2);
    EXPECT_EQ(alice.control(4, getStatus), controlReply(4, getStatus, 2, {1, 0}));

    alice.send(clearHalt(inOf(4, 1), 0x81));
    // A clear halt is answered with a 4-byte status of 0, and the source then answers IN requests
    // again.
    EXPECT_EQ(alice.next(), concat({replyHeader(27, inOf(4, 1), 4), le32(0)}));
    alice.send(bulkIn(inOf(4, 1), 0x81, kBulk, 4));
    EXPECT_EQ(alice.next(), bulkReply(inOf(4, 1), 4, mod63(4, 512)));
    EXPECT_EQ(handler_->activity(4).clearHalts, 1u);

    // A clear halt for an endpoint that the device does not have fails.
    alice.send(clearHalt(inOf(4, 1), 0x85));
    EXPECT_EQ(alice.next(), concat({replyHeader(27, inOf(4, 1), 4), le32(static_cast<std::uint32_t>(-2))}));
}

// A stick's command block wrapper for a command with IN data or none.
Bytes stickCommand(std::uint32_t tag, std::uint32_t inLength, const Bytes& block)
{
    // The fields, in order, are the signature, the tag, the data length, a flags byte of 0x80 when
    // data comes IN, a zero byte, the block length and then the block. resize pads the result to
    // the 31 bytes that each OUT reply below confirms.
    Bytes command = concat({le32(0x43425355), le32(tag), le32(inLength),
                            Bytes{static_cast<std::uint8_t>(inLength ? 0x80 : 0), 0,
                                  static_cast<std::uint8_t>(block.size())},
                            block});
    command.resize(31, 0);
    return command;
}

Bytes stickStatus(std::uint32_t tag, std::uint32_t residue, std::uint8_t status)
{
    // The status is 13 bytes: signature, tag, residue and the status byte, matching the 13 in the
    // replies below.
    return concat({le32(0x53425355), le32(tag), le32(residue), Bytes{status}});
}

// The client's way with a stick: one IN request always waiting, a stall answered by a clear
// halt and the next request.
TEST_F(FakeServerTransfers, ADiskAnswersBulkOnlyTransportAndStallsAsAStick)
{
    Device stick = device(4, DescriptorKind::MassStorage, DataBehaviour::Disk);
    stick.disk = fakeserver::DiskImage::inMemory(8 * 512);
    // Sector 7, the last of eight, holds 0xab, so the read below returns known data.
    ASSERT_TRUE(stick.disk->write(7, Bytes(512, 0xab)));
    start({stick});
    Client alice = holder(4);
    const Bytes getMaxLun = setup(0xa1, 0xfe, 0, 0, 1);
    // getMaxLun is answered with one byte, 0.
    EXPECT_EQ(alice.control(4, getMaxLun), controlReply(4, getMaxLun, 1, {0}));

    // The IN request is sent and held before the command, as the client does it, so the data goes
    // out as soon as the command arrives.
    alice.send(bulkIn(inOf(4, 1), 0x81, kBulk, 512));
    ASSERT_TRUE(waitUntilHeld(4, 1));
    // The block asks for one sector at 7, and the wrapper's IN length is 512.
    alice.send(bulkOut(outOf(4, 2), 0x02, kBulk, stickCommand(1, 512, {0x28, 0, 0, 0, 0, 7, 0, 0, 1, 0})));
    EXPECT_EQ(alice.next(), bulkReply(outOf(4, 2), 31));
    EXPECT_EQ(alice.next(), bulkReply(inOf(4, 1), 512, Bytes(512, 0xab)));
    alice.send(bulkIn(inOf(4, 1), 0x81, kBulk, 512));
    // A second IN request then receives the 13-byte status, with tag 1, residue 0 and status 0.
    EXPECT_EQ(alice.next(), bulkReply(inOf(4, 1), 13, stickStatus(1, 0, 0)));

    // A read past the end: no data, a stall, then the failed status.
    alice.send(bulkIn(inOf(4, 1), 0x81, kBulk, 512));
    // Sector 8 is past the end of the eight-sector disk.
    alice.send(bulkOut(outOf(4, 2), 0x02, kBulk, stickCommand(2, 512, {0x28, 0, 0, 0, 0, 8, 0, 0, 1, 0})));
    EXPECT_EQ(alice.next(), bulkReply(outOf(4, 2), 31));
    EXPECT_EQ(alice.next(), bulkReply(inOf(4, 1), -32));
    alice.send(clearHalt(inOf(4, 1), 0x81));
    EXPECT_EQ(alice.next(), concat({replyHeader(27, inOf(4, 1), 4), le32(0)}));
    alice.send(bulkIn(inOf(4, 1), 0x81, kBulk, 512));
    // The status after the stall keeps the full 512 as residue and has status 1.
    EXPECT_EQ(alice.next(), bulkReply(inOf(4, 1), 13, stickStatus(2, 512, 1)));

    // A bad wrapper: bulk IN stalls, however often its halt is cleared, until the class reset.
    alice.send(bulkOut(outOf(4, 2), 0x02, kBulk, Bytes(31, 0)));
    EXPECT_EQ(alice.next(), bulkReply(outOf(4, 2), 31));
    // The two rounds show that clearing the halt alone does not end it.
    for (int round = 0; round < 2; ++round) {
        alice.send(bulkIn(inOf(4, 1), 0x81, kBulk, 512));
        EXPECT_EQ(alice.next(), bulkReply(inOf(4, 1), -32));
        alice.send(clearHalt(inOf(4, 1), 0x81));
        EXPECT_EQ(alice.next(), concat({replyHeader(27, inOf(4, 1), 4), le32(0)}));
    }
    const Bytes bulkOnlyReset = setup(0x21, 0xff, 0, 0, 0);
    EXPECT_EQ(alice.control(4, bulkOnlyReset), controlReply(4, bulkOnlyReset, 0));
    alice.send(bulkIn(inOf(4, 1), 0x81, kBulk, 512));
    ASSERT_TRUE(waitUntilHeld(4, 1));
    // A six-byte block with no data phase: the held IN request receives the status directly.
    alice.send(bulkOut(outOf(4, 2), 0x02, kBulk, stickCommand(3, 0, {0, 0, 0, 0, 0, 0})));
    EXPECT_EQ(alice.next(), bulkReply(outOf(4, 2), 31));
    EXPECT_EQ(alice.next(), bulkReply(inOf(4, 1), 13, stickStatus(3, 0, 0)));
}

TEST_F(FakeServerTransfers, AResetIsCountedAndEndsHalts)
{
    Device stalling = device(4, DescriptorKind::VendorBulk, DataBehaviour::SourceSink);
    // stallAfter at 1 stalls the very first IN request.
    stalling.stallAfter = 1;
    start({stalling});
    Client alice = holder(4);
    alice.send(bulkIn(inOf(4, 1), 0x81, kBulk, 4));
    EXPECT_EQ(alice.next(), bulkReply(inOf(4, 1), -32));

    alice.send(reset(4));
    // The reset gets no reply, which the ping confirms before the count is read.
    alice.expectNothingMore();
    EXPECT_EQ(handler_->activity(4).resets, 1u);
    alice.send(bulkIn(inOf(4, 1), 0x81, kBulk, 4));
    // After the reset, the endpoint is no longer halted.
    EXPECT_EQ(alice.next(), bulkReply(inOf(4, 1), 4, mod63(4, 512)));
}

TEST_F(FakeServerTransfers, OnlyEndpointsOfTheActiveSettingsAndTheirKindTakeTransfers)
{
    start({device(4, DescriptorKind::VendorBulkAlternate)});
    Client alice = holder(4);

    // In alternate 0, 0x83 and 0x04 are refused, and 0x81 is refused when asked as interrupt, each
    // with -2.
    alice.send(bulkIn(inOf(4, 1), 0x83, kInterrupt, 64));
    EXPECT_EQ(alice.next(), bulkReply(inOf(4, 1), -2));
    alice.send(bulkIn(inOf(4, 1), 0x81, kInterrupt, 64));
    EXPECT_EQ(alice.next(), bulkReply(inOf(4, 1), -2));
    alice.send(bulkOut(outOf(4, 2), 0x04, kBulk, {1}));
    EXPECT_EQ(alice.next(), bulkReply(outOf(4, 2), -2));

    // Alternate 1 drops 0x81 and brings bulk 0x04 and interrupt 0x83; the echo sends 0x04's data
    // back out on 0x83.
    const Bytes alternateOne = setup(0x01, 11, 1, 0, 0);
    EXPECT_EQ(alice.control(4, alternateOne), controlReply(4, alternateOne, 0));
    alice.send(bulkIn(inOf(4, 1), 0x81, kBulk, 64));
    EXPECT_EQ(alice.next(), bulkReply(inOf(4, 1), -2));
    alice.send(bulkOut(outOf(4, 2), 0x04, kBulk, {1, 2}));
    EXPECT_EQ(alice.next(), bulkReply(outOf(4, 2), 2));
    alice.send(bulkIn(inOf(4, 1), 0x83, kInterrupt, 64));
    EXPECT_EQ(alice.next(), bulkReply(inOf(4, 1), 2, {1, 2}));
}

TEST_F(FakeServerTransfers, AHeldRequestWhoseSettingEndsFails)
{
    start({device(4, DescriptorKind::VendorBulkAlternate)});
    Client alice = holder(4);
    alice.send(bulkIn(inOf(4, 1), 0x81, kBulk, 64));
    ASSERT_TRUE(waitUntilHeld(4, 1));

    const Bytes alternateOne = setup(0x01, 11, 1, 0, 0);
    // Changing the setting ends the request held on 0x81, which fails with -2 after the control
    // reply.
    EXPECT_EQ(alice.control(4, alternateOne), controlReply(4, alternateOne, 0));
    EXPECT_EQ(alice.next(), bulkReply(inOf(4, 1), -2));
}

// One 12-byte packet descriptor: its length, the actual bytes and its status.
Bytes isoPacket(std::uint32_t length, std::uint32_t actual, std::int32_t status)
{
    return concat({le32(length), le32(actual), le32(static_cast<std::uint32_t>(status))});
}

TEST_F(FakeServerTransfers, IsochronousTransfersInBothForms)
{
    start({device(4, DescriptorKind::IsoStream, DataBehaviour::Echo, fakeserver::Speed::Full)});
    Client alice = holder(4);

    // Alternate 0 has no endpoints.
    alice.send(isoIn(36, inOf(4, 3), 0x83, 192));
    Bytes failedPackets;
    for (int i = 0; i < 10; ++i)
        failedPackets = concat({failedPackets, isoPacket(192, 0, -2)});
    // With no endpoint, all ten packets fail. The 132 bytes are the 4-byte status, 8 zero bytes
    // and ten 12-byte descriptors, with no data after them.
    EXPECT_EQ(alice.next(), concat({replyHeader(37, inOf(4, 3), 132), le32(static_cast<std::uint32_t>(-2)), Bytes(8, 0),
                                    failedPackets}));

    const Bytes alternateOne = setup(0x01, 11, 1, 0, 0);
    EXPECT_EQ(alice.control(4, alternateOne), controlReply(4, alternateOne, 0));

    // Packets of 192, 0, 96, 192 and 1 bytes, twice; each in a slot of 192.
    const std::uint32_t sizes[] = {192, 0, 96, 192, 1, 192, 0, 96, 192, 1};
    Bytes descriptors;
    Bytes slots;
    Bytes packed;
    for (const std::uint32_t size : sizes) {
        descriptors = concat({descriptors, isoPacket(192, size, 0)});
        const Bytes data = mod63(size, 192);
        // In the slotted reply every packet takes 192 bytes, padded with zeros, so the data is 10
        // × 192 = 1920 bytes. The actual total is twice 192 + 0 + 96 + 192 + 1, which is 962.
        slots = concat({slots, data, Bytes(192 - size, 0)});
        packed = concat({packed, data});
    }
    alice.send(isoIn(36, inOf(4, 3), 0x83, 192));
    EXPECT_EQ(alice.next(),
              concat({replyHeader(37, inOf(4, 3), 132 + 1920), le32(962), Bytes(8, 0), descriptors, slots}));

    // The packed form goes on with the cycle of packets where the first transfer left it.
    alice.send(isoIn(77, inOf(4, 3), 0x83, 192));
    // The packed reply has the same descriptors but only the 962 data bytes, one packet after
    // another.
    EXPECT_EQ(alice.next(),
              concat({replyHeader(76, inOf(4, 3), 132 + 962), le32(962), Bytes(8, 0), descriptors, packed}));

    for (const std::uint8_t type : {36, 77}) {
        // Each OUT form gets a reply of 12 + 3 × 12 bytes: status 0, eight zero bytes, and one
        // descriptor per packet with its length and actual count both equal to the size sent.
        alice.send(isoOut(type, outOf(4, 4), 0x03, {{1, 2, 3}, {}, {4}}));
        const std::uint8_t replyType = type == 36 ? 37 : 76;
        EXPECT_EQ(alice.next(), concat({replyHeader(replyType, outOf(4, 4), 12 + 36), le32(0), Bytes(8, 0),
                                        isoPacket(3, 3, 0), isoPacket(0, 0, 0), isoPacket(1, 1, 0)}));
    }
    const DeviceActivity activity = handler_->activity(4);
    // Empty packets are not counted: two sends of two non-empty packets give 4 packets and 2 × (3
    // + 1) = 8 bytes. 0x83 answered the failed request and the two after it.
    EXPECT_EQ(activity.endpoints.at(0x03).packetsReceived, 4u);
    EXPECT_EQ(activity.endpoints.at(0x03).bytesReceived, 8u);
    EXPECT_EQ(activity.endpoints.at(0x83).inRequestsAnswered, 3u);
    EXPECT_EQ(activity.endpoints.at(0x83).bytesSent, 2u * 962);
}

// The isochronous endpoints of the source/sink device run as its bulk ones do: the source fills
// every packet asked with the pattern, the sink checks each packet that came.
TEST_F(FakeServerTransfers, SourceSinkStreamsAndChecksIsochronousDataInAlternateOne)
{
    start({device(4, DescriptorKind::VendorBulk, DataBehaviour::SourceSink)});
    Client alice = holder(4);
    alice.send(isoIn(77, inOf(4, 3), 0x83, 1024));
    EXPECT_EQ(i32(alice.next(), 33), -2) << "alternate 0 has the bulk endpoints only";

    const Bytes alternateOne = setup(0x01, 11, 1, 0, 0);
    EXPECT_EQ(alice.control(4, alternateOne), controlReply(4, alternateOne, 0));
    Bytes descriptors;
    Bytes data;
    for (int i = 0; i < 10; ++i) {
        // Ten full 1024-byte packets give 10240 data bytes after the 132.
        descriptors = concat({descriptors, isoPacket(1024, 1024, 0)});
        data = concat({data, mod63(1024, 1024)});
    }
    alice.send(isoIn(77, inOf(4, 3), 0x83, 1024));
    EXPECT_EQ(alice.next(),
              concat({replyHeader(76, inOf(4, 3), 132 + 10240), le32(10240), Bytes(8, 0), descriptors, data}));

    Bytes off = mod63(1024, 1024);
    // The bad byte is byte 1000 of the third packet. With the empty second packet, it sits at 1024
    // + 0 + 1000 = 2024 in the transfer, where the pattern expects 1000 mod 63 = 55.
    off[1000] = 0;
    alice.send(isoOut(77, outOf(4, 4), 0x04, {mod63(1024, 1024), {}, off}));
    EXPECT_EQ(i32(alice.next(), 33), 0);
    // On this device, bulk IN 0x81 still answers while alternate 1 is active.
    alice.send(bulkIn(inOf(4, 1), 0x81, kBulk, 512));
    EXPECT_EQ(alice.next(), bulkReply(inOf(4, 1), 512, mod63(512, 512)));

    const fakeserver::EndpointActivity counts = handler_->activity(4).endpoints.at(0x04);
    // Again the empty packet is not counted: two packets, 2048 bytes, one of them off.
    EXPECT_EQ(counts.packetsReceived, 2u);
    EXPECT_EQ(counts.bytesReceived, 2048u);
    EXPECT_EQ(counts.patternMismatches, 1u);
    EXPECT_EQ(logged(), (std::vector<std::string>{"device 4 endpoint 0x04: OUT data off the pattern at byte 2024 "
                                                  "(0, not 55); 1 transfers off it so far"}));
}

// Every request for a device that the connection does not hold fails with no such device.
void expectRefused(Client& client, std::uint32_t address)
{
    SCOPED_TRACE(address);
    const Bytes getDevice = setup(0x80, 6, 0x0100, 0, 18);
    // -19 comes back from every kind of request: control, bulk IN and OUT, clear halt, and
    // isochronous OUT, whose one packet also carries -19 and 0 actual bytes.
    EXPECT_EQ(client.control(address, getDevice), controlReply(address, getDevice, -19));
    client.send(bulkIn(inOf(address, 1), 0x81, kBulk, 64));
    EXPECT_EQ(client.next(), bulkReply(inOf(address, 1), -19));
    client.send(bulkOut(outOf(address, 2), 0x02, kBulk, {1, 2}));
    EXPECT_EQ(client.next(), bulkReply(outOf(address, 2), -19));
    client.send(clearHalt(inOf(address, 1), 0x81));
    EXPECT_EQ(client.next(), concat({replyHeader(27, inOf(address, 1), 4), le32(static_cast<std::uint32_t>(-19))}));
    client.send(isoOut(77, outOf(address, 3), 0x03, {{1}}));
    EXPECT_EQ(client.next(), concat({replyHeader(76, outOf(address, 3), 24), le32(static_cast<std::uint32_t>(-19)),
                                     Bytes(8, 0), isoPacket(1, 0, -19)}));
    // A reset for such a device gets no reply either; the ping shows that nothing else came.
    client.send(reset(address));
    client.expectNothingMore();
}

TEST_F(FakeServerTransfers, RequestsForADeviceNotHeldFail)
{
    start({device(4, DescriptorKind::VendorBulk), device(5, DescriptorKind::VendorBulk)});
    Client alice = join();
    Client bob = holder(5);
    // alice holds nothing. 4 is free, 5 is bob's and 99 does not exist, yet all three look the
    // same to her.
    expectRefused(alice, 4);
    expectRefused(alice, 5);
    expectRefused(alice, 99);

    // After giving 5 up, bob is refused too, and none of the refused requests reached the device's
    // activity.
    bob.stopUsing(5);
    expectRefused(bob, 5);
    EXPECT_TRUE(handler_->activity(5).controlRequests.empty());
    EXPECT_EQ(handler_->activity(5).resets, 0u);
}

TEST_F(FakeServerTransfers, ABindingsStateEndsWithIt)
{
    start({device(4, DescriptorKind::VendorBulk)});
    Client alice = holder(4);
    alice.send(bulkOut(outOf(4, 2), 0x02, kBulk, {1, 2, 3}));
    EXPECT_EQ(alice.next(), bulkReply(outOf(4, 2), 3));
    alice.stopUsing(4);
    alice.use(4);

    // The echoed data went with the old binding.
    alice.send(bulkIn(inOf(4, 1), 0x81, kBulk, 64));
    ASSERT_TRUE(waitUntilHeld(4, 1));
    // Giving the device up releases a request that is still held.
    alice.stopUsing(4);
    EXPECT_TRUE(waitUntilHeld(4, 0));

    // Taken away by the test: the next request finds the binding gone.
    alice.use(4);
    alice.send(bulkIn(inOf(4, 1), 0x81, kBulk, 64));
    ASSERT_TRUE(waitUntilHeld(4, 1));
    // kUnbindKicked takes the device away. The client is sent type 7, the same message as the
    // stopUsing reply, and the held request goes.
    ASSERT_TRUE(model_->takeAway(4, fakeserver::kUnbindKicked));
    EXPECT_EQ(alice.next().at(0), 7);
    EXPECT_EQ(handler_->activity(4).heldInRequests, 0u);
    alice.send(bulkOut(outOf(4, 2), 0x02, kBulk, {1}));
    // The binding is gone, so OUT data now fails with -19.
    EXPECT_EQ(alice.next(), bulkReply(outOf(4, 2), -19));
    alice.expectNothingMore();

    alice.use(4);
    alice.send(bulkIn(inOf(4, 1), 0x81, kBulk, 64));
    ASSERT_TRUE(waitUntilHeld(4, 1));
    // Closing the socket also releases the held request.
    alice.socket.reset();
    EXPECT_TRUE(waitUntilHeld(4, 0));
}

TEST_F(FakeServerTransfers, NotAnsweringHoldsEveryInRequestUntilAnsweringAgain)
{
    start({device(4, DescriptorKind::VendorBulk, DataBehaviour::SourceSink)});
    Client alice = holder(4);
    // With answering off, even the source holds its IN requests, while the OUT is still answered
    // at once.
    handler_->setAnswering(false);

    alice.send(bulkIn(inOf(4, 1), 0x81, kBulk, 4));
    alice.send(bulkOut(outOf(4, 2), 0x02, kBulk, {0}));
    EXPECT_EQ(alice.next(), bulkReply(outOf(4, 2), 1));
    alice.send(bulkIn(inOf(4, 5), 0x81, kBulk, 2));
    ASSERT_TRUE(waitUntilHeld(4, 2));
    alice.expectNothingMore();

    // Turning answering back on releases the held requests in the order they were sent.
    handler_->setAnswering(true);
    EXPECT_EQ(alice.next(), bulkReply(inOf(4, 1), 4, mod63(4, 512)));
    EXPECT_EQ(alice.next(), bulkReply(inOf(4, 5), 2, mod63(2, 512)));
    EXPECT_EQ(handler_->activity(4).heldInRequests, 0u);
}

TEST_F(FakeServerTransfers, WaitingForActivityTimesOut)
{
    start({device(4, DescriptorKind::VendorBulk)});
    // No reset happens, so the wait ends false after 50 ms rather than kWait.
    EXPECT_FALSE(handler_->waitForActivity(4, [](const DeviceActivity& a) { return a.resets > 0; }, 50ms));
}

}  // namespace
