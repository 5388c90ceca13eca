/*
 * Lays out the server's hello payload at fixed offsets and wraps it in a kServerHello message.
 */
#include "fakeserver/Hello.h"

#include <algorithm>
#include <vector>

namespace fakeserver {

Message buildHello(const HelloFields& fields)
{
    // The buffer is at least the full length, so every field write below stays in range even when
    // payloadLength is shorter.
    std::vector<std::uint8_t> payload(std::max(fields.payloadLength, kFullHelloPayloadLength), 0);
    payload[0] = fields.protocolVersion;
    // Each text field is cut to its width. Gaps between fields stay zero.
    writeText(payload, 1, 128, fields.name);
    writeText(payload, 129, 37, fields.serial);
    writeBytes(payload, 168, fields.uuid);
    writeBytes(payload, 184, fields.version);
    payload[187] = fields.remoteAdmin;
    writeText(payload, 188, 256, fields.hostName);
    writeText(payload, 444, 256, fields.interfaceName);
    payload[700] = fields.rendezvousAvailable ? 1 : 0;
    payload[701] = fields.rendezvousEnabled ? 1 : 0;
    writeBytes(payload, 702, fields.rendezvousId);
    writeBytes(payload, 718, fields.rendezvousPin);
    payload[722] = fields.rendezvousAuthorized;
    payload[723] = fields.uaspSupported ? 1 : 0;
    // Cutting drops the fields beyond the length, for example 700 loses everything from the
    // rendezvous flags on, while a longer length leaves zero padding.
    payload.resize(fields.payloadLength);
    return makeMessage(kServerHello, payload);
}

}  // namespace fakeserver
