// Feeds one whole wire message, as the framing would hand it to a protocol handler, to every
// reader of server news and to the two in-place conversions of device replies, and checks
// what the conversions promise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>
#include <wx/log.h>

#include "app/LogRateLimit.h"
#include "net/MessageCatalogue.h"
#include "qngadget/ProtocolMessages.h"

namespace {

// The types of the catalogue whose payload the client reads: the server's news and its
// replies for the driver. The readers are fed messages of any length, shorter than the
// catalogue admits as well.
const std::vector<std::uint8_t>& readTypes()
{
    static const std::vector<std::uint8_t> types = [] {
        std::vector<std::uint8_t> found;
        for (const MessageRow& row : kMessageCatalogue) {
            if (row.route == MessageRoute::event || row.route == MessageRoute::driverQueue)
                found.push_back(row.type);
        }
        return found;
    }();
    return types;
}

// A type the client reads keeps its number, so that seeds are plain messages; any other
// first byte picks one.
std::uint8_t readType(std::uint8_t first)
{
    const std::vector<std::uint8_t>& types = readTypes();
    for (std::uint8_t type : types)
        if (type == first)
            return type;
    return types[first % types.size()];
}

Message copyOf(const std::uint8_t* bytes, std::size_t size)
{
    auto buffer = std::make_unique<std::uint8_t[]>(size);
    std::memcpy(buffer.get(), bytes, size);
    return Message::adopt(std::move(buffer), static_cast<std::uint32_t>(size));
}

bool sameBytes(const Message& a, const Message& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

void require(bool condition)
{
    if (!condition)
        std::abort();
}

void readEverything(const Message& message)
{
    (void)protocol::parseDeviceState(message);
    (void)protocol::parseServerConfigChanged(message);
    if (const auto code = protocol::readResultCode(message))
        (void)protocol::bindAckResult(*code);
    (void)protocol::readServerMessageText(message);
    (void)protocol::readServerNoticeText(message);
    (void)protocol::readServerText(message);
    (void)protocol::readAddressTime82(message);
    (void)protocol::readAddressTime86(message);
    if (const auto gadgets = protocol::readAvailableGadgets(message))
        require(gadgets->count >= 0 && gadgets->records.size() == std::size_t(gadgets->count) * 130);
    require(protocol::payloadBytes(message).size() == message.payloadLength());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    wxLog::EnableLogging(false); // the rewrite logs each change
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < wire::headerSize || size > wire::frameLimit)
        return 0;
    Message message = copyOf(data, size);
    message.setType(readType(data[0]));
    message.headerWriter().u32le(wire::payloadLengthOffset, static_cast<std::uint32_t>(size - wire::headerSize));

    readEverything(message);

    Message reply = copyOf(message.data(), message.size());
    LogRateLimit skipped("UASP interfaces skipped", wxLOG_Message);
    require(protocol::rewriteUaspInterfaces(reply, skipped) >= 0);
    require(reply.size() == message.size());

    Message iso = copyOf(message.data(), message.size());
    if (protocol::convertPackedIsoAck(iso))
        require(iso.type() == MSG_ISO_TRANSFER_ACK && iso.size() == wire::headerSize + iso.payloadLength() &&
                iso.size() <= wire::frameLimit && iso.size() >= message.size());
    else
        require(sameBytes(iso, message));
    return 0;
}
