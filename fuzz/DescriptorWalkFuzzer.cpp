// Takes the input as a bound device's descriptor block and walks it the way a presentation
// does, for every configuration value; then takes it as the payload of an isochronous IN
// reply, packed and unpacked, and reads the packets. Everything handed back must lie inside
// the block or the message, and a converted packed reply must read back as it was packed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "qngadget/DescriptorWalk.h"
#include "net/MessageCatalogue.h"
#include "qngadget/ProtocolMessages.h"
#include "qngadget/TransferMessages.h"

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

void checkEndpoints(const usbdesc::DescriptorBlock& block, const usbdesc::Configuration& configuration,
                    const usbdesc::Interface& interface)
{
    const std::vector<usbdesc::Endpoint> endpoints = usbdesc::interfaceEndpoints(block, configuration, interface);
    require(endpoints.size() <= interface.bNumEndpoints);
    for (const usbdesc::Endpoint& endpoint : endpoints)
        require(endpoint.descriptor[0] >= 7 && endpoint.descriptor[1] == 5 && endpoint.maxPacketSize() <= 0x7ff);
}

void checkInterface(const usbdesc::Configuration& configuration, const usbdesc::Interface& interface)
{
    require(interface.offset >= configuration.offset + configuration.bLength);
    require(interface.offset + 9 <= configuration.end);
}

void walkConfiguration(const usbdesc::DescriptorBlock& block, const usbdesc::Configuration& configuration)
{
    require(configuration.offset <= usbdesc::kConfigurationSearchLimit);
    require(configuration.bLength >= 9 && configuration.offset + configuration.bLength <= block.size);
    require(configuration.end >= configuration.offset && configuration.end <= block.size);

    const std::vector<usbdesc::Interface> interfaces = usbdesc::primaryInterfaces(block, configuration);
    require(interfaces.size() <= configuration.bNumInterfaces);
    std::size_t previous = 0;
    for (const usbdesc::Interface& interface : interfaces) {
        checkInterface(configuration, interface);
        require(interface.bAlternateSetting == 0 && interface.offset > previous);
        previous = interface.offset;
        checkEndpoints(block, configuration, interface);

        // The first interface of that number and alternate comes no later than this one.
        for (std::uint8_t alternate = 0; alternate < 4; ++alternate) {
            const auto found = usbdesc::findInterface(block, configuration, interface.bInterfaceNumber, alternate);
            if (!found)
                continue;
            checkInterface(configuration, *found);
            require(found->bInterfaceNumber == interface.bInterfaceNumber && found->bAlternateSetting == alternate);
            require(alternate != 0 || found->offset <= interface.offset);
            checkEndpoints(block, configuration, *found);
        }
    }
}

void walkDescriptors(const std::uint8_t* data, std::size_t size)
{
    const usbdesc::DescriptorBlock block{data, size};
    for (unsigned value = 0; value <= 255; ++value) {
        const auto configuration = usbdesc::findConfiguration(block, static_cast<std::uint8_t>(value));
        if (!configuration)
            continue;
        require(configuration->bConfigurationValue == value);
        walkConfiguration(block, *configuration);
    }
}

// An IN reply of `type` with the input as its payload, in a buffer of exactly its size.
Message isoInReply(std::uint8_t type, const std::uint8_t* payload, std::size_t size)
{
    Message message = Message::allocate(static_cast<std::uint32_t>(size));
    message.setType(type);
    message.headerWriter().u32le(5, 1); // the request word of an IN request
    if (size > 0)
        std::memcpy(message.payload(), payload, size);
    return message;
}

std::vector<transfer::IsoPacketData> readPackets(const Message& message)
{
    const auto reply = transfer::readIsoReply(message);
    if (!reply)
        return {};
    require(reply->packets.size() <= transfer::kIsoPackets);
    for (const transfer::IsoPacketData& packet : reply->packets)
        require(packet.length == 0 ||
                (packet.data >= message.data() && packet.data + packet.length <= message.data() + message.size()));
    return reply->packets;
}

// A packed reply of ten packets with data reads back, after its conversion, as the packets
// it packed back to back.
void checkRoundTrip(const Message& packed, const Message& converted)
{
    const WireReader payload = packed.payloadReader();
    const std::int32_t dataBytes = payload.s32le(0);
    const std::uint32_t packedPayload = packed.size() - wire::headerSize;
    if (dataBytes <= 0 || packedPayload != 12 + transfer::kIsoPackets * 12 + std::uint32_t(dataBytes))
        return;
    const std::vector<transfer::IsoPacketData> packets = readPackets(converted);
    require(packets.size() == transfer::kIsoPackets);
    const std::uint8_t* next = payload.rest(12 + transfer::kIsoPackets * 12).data();
    for (std::size_t i = 0; i < transfer::kIsoPackets; ++i) {
        const std::uint32_t actual = payload.u32le(12 + i * 12 + 4);
        require(packets[i].length == actual && std::memcmp(packets[i].data, next, actual) == 0);
        next += actual;
    }
}

void readIsoReplies(const std::uint8_t* data, std::size_t size)
{
    (void)readPackets(isoInReply(MSG_ISO_TRANSFER_ACK, data, size));

    const Message packed = isoInReply(MSG_ISO_TRANSFER_ACK_PACKED, data, size);
    Message converted = isoInReply(MSG_ISO_TRANSFER_ACK_PACKED, data, size);
    if (protocol::convertPackedIsoAck(converted)) {
        (void)readPackets(converted);
        checkRoundTrip(packed, converted);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > wire::frameLimit - wire::headerSize)
        return 0;
    walkDescriptors(data, size);
    readIsoReplies(data, size);
    return 0;
}
