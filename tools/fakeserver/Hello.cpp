#include "fakeserver/Hello.h"

#include <algorithm>
#include <span>
#include <vector>

namespace fakeserver {

namespace {

void putText(std::vector<std::uint8_t>& payload, std::size_t offset, std::size_t fieldSize, const std::string& text)
{
    std::copy_n(text.begin(), std::min(text.size(), fieldSize), payload.begin() + static_cast<std::ptrdiff_t>(offset));
}

template <std::size_t N>
void putBytes(std::vector<std::uint8_t>& payload, std::size_t offset, const std::array<std::uint8_t, N>& bytes)
{
    std::ranges::copy(bytes, payload.begin() + static_cast<std::ptrdiff_t>(offset));
}

}  // namespace

Message buildHello(const HelloFields& fields)
{
    std::vector<std::uint8_t> payload(std::max(fields.payloadLength, kFullHelloPayloadLength), 0);
    payload[0] = fields.protocolVersion;
    putText(payload, 1, 128, fields.name);
    putText(payload, 129, 37, fields.serial);
    putBytes(payload, 168, fields.uuid);
    putBytes(payload, 184, fields.version);
    payload[187] = fields.remoteAdmin;
    putText(payload, 188, 256, fields.hostName);
    putText(payload, 444, 256, fields.interfaceName);
    payload[700] = fields.rendezvousAvailable ? 1 : 0;
    payload[701] = fields.rendezvousEnabled ? 1 : 0;
    putBytes(payload, 702, fields.rendezvousId);
    putBytes(payload, 718, fields.rendezvousPin);
    payload[722] = fields.rendezvousAuthorized;
    payload[723] = fields.uaspSupported ? 1 : 0;
    payload.resize(fields.payloadLength);
    return makeMessage(kServerHello, payload);
}

}  // namespace fakeserver
