// The messages that the fake server sends, built with its own codec, held against the
// client's catalogue: each is of a type that a server may send and holds that type's
// minimum, and one cut a byte short of the minimum is refused. A layout that changes on one
// side only shows here before any session does.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fakeserver/DeviceMessages.h"
#include "fakeserver/Hello.h"
#include "fakeserver/TransferMessages.h"
#include "net/MessageCatalogue.h"
#include "net/WireFields.h"

namespace {

// The first `payloadLength` bytes of a sent message's payload, as the client receives them.
Message received(const fakeserver::Message& sent, std::uint32_t payloadLength)
{
    const std::uint32_t size = static_cast<std::uint32_t>(fakeserver::kMessageHeaderSize) + payloadLength;
    auto bytes = std::make_unique<std::uint8_t[]>(size);
    std::copy_n(sent.bytes.begin(), size, bytes.get());
    WireWriter(bytes.get(), size).u32le(wire::payloadLengthOffset, payloadLength);
    return Message::adopt(std::move(bytes), size);
}

struct Sent {
    std::string what;
    fakeserver::Message message;
};

std::vector<Sent> sentByTheFakeServer()
{
    using namespace fakeserver;
    const RequestContext context{};
    const SetupPacket getDescriptor{0x80, 6, 0x0100, 0, 18};
    const std::vector<std::uint8_t> data(18, 0x12);
    const IsoOutcome twoPackets{0, {{8, 8, 0}, {8, 4, 0}}, std::vector<std::uint8_t>(12, 0x5a)};
    const IsoOutcome noEndpoint{kStatusNoEndpoint, {}, {}};
    DeviceStateFields device;
    device.idVendor = 0x1234;
    device.product = "Stick";
    device.address = 7;
    ConfigChangedFields config;
    config.name = "Hub";
    config.serial = "FAKE-2";
    return {
        {"hello", buildHello({})},
        {"ping answer", makeMessage(kPingAck)},
        {"device state", buildDeviceState(device)},
        {"configuration change", buildConfigChanged(config)},
        {"bind answer with descriptors", buildBindAck(7, kBindDone, 2, data)},
        {"bind refusal", buildBindAck(7, kBindPasswordWanted)},
        {"unbind", buildUnbind(7, kUnbindKicked)},
        {"port power answer", buildPortPowerAck(7, -1)},
        {"server message", buildServerMessage("Going down")},
        {"notice", buildServerNotice("Maintenance")},
        {"reverse clients", buildReverseClientList("10.0.0.2:7573")},
        {"control reply with data", buildControlReply(context, getDescriptor, 18, data)},
        {"control stall", buildControlReply(context, getDescriptor, kStatusStall)},
        {"bulk IN reply", buildBulkReply(context, 64, std::vector<std::uint8_t>(64, 1))},
        {"bulk failure", buildBulkReply(context, kStatusNoDevice)},
        {"clear-halt reply", buildClearHaltReply(context, 0)},
        {"isochronous reply", buildIsoReply(context, twoPackets)},
        {"isochronous failure", buildIsoReply(context, noEndpoint)},
        {"packed isochronous reply", buildPackedIsoReply(context, twoPackets)},
        {"packed isochronous failure", buildPackedIsoReply(context, noEndpoint)},
    };
}

} // namespace

TEST(FakeServerMessages, EachHoldsItsTypesMinimumAndIsRefusedAByteShort)
{
    for (const Sent& sent : sentByTheFakeServer()) {
        SCOPED_TRACE(sent.what);
        const MessageRow* row = findMessageRow(sent.message.type());
        ASSERT_NE(row, nullptr);
        EXPECT_NE(row->route, MessageRoute::sentOnly) << row->name;
        EXPECT_NE(row->route, MessageRoute::internal) << row->name;
        ASSERT_TRUE(sent.message.wellFormed());
        ASSERT_TRUE(holdsMinimumPayload(received(sent.message, sent.message.payloadLength()))) << row->name;
        if (row->minimumPayload > 0) {
            EXPECT_FALSE(holdsMinimumPayload(received(sent.message, row->minimumPayload - 1))) << row->name;
        }
    }
}
