// Feeds what a rendezvous receiver thread can get during a session to its packet handling.
// The first byte picks the form: even, the rest is one datagram of any length, deciphered
// with the session key when it is one packet long; odd, the rest is a run of deciphered
// packets (90 bytes each, the last one zero-filled), handled in order like a session's
// packets, so that the role rules see every order of probes, answers and dones. Afterwards
// the queue must hold only whole items for the sender.
#include "net/rendezvous/RendezvousReceiver.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

namespace {

// The wanted peer of the fuzzed attempt; the seeds carry it.
constexpr RendezvousId kWantedId = {0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37,
                                    0x38, 0x39, 0x3a, 0x3b, 0x3c, 0x3d, 0x3e, 0x3f};
constexpr RendezvousPin kWantedPin = {1, 2, 3, 4};

void countWrongPin(const RendezvousId& id, const RendezvousPin& pin, void*)
{
    if (id != kWantedId || pin != kWantedPin)
        std::abort(); // a refusal of another peer must never reach the owner
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    RendezvousContext context;
    context.wanted = {kWantedId, kWantedPin};
    context.ownSessionKey.fill(0x11);
    context.callbacks.roleText = [] { return "client"; };
    context.callbacks.wrongPin = countWrongPin;

    sockaddr_storage sender{};
    auto& ipv4 = reinterpret_cast<sockaddr_in&>(sender);
    ipv4.sin_family = AF_INET;
    ipv4.sin_port = htons(4000);
    ipv4.sin_addr.s_addr = htonl(0x0A090002);

    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    if (data[0] % 2 == 0) {
        rendezvousHandleDatagram(context, rest, sender);
    } else {
        for (std::size_t offset = 0; offset < rest.size(); offset += rendezvousPacketSize) {
            RendezvousPacket packet{};
            const std::size_t count = std::min(rendezvousPacketSize, rest.size() - offset);
            std::copy_n(rest.begin() + static_cast<std::ptrdiff_t>(offset), count, packet.begin());
            rendezvousHandlePacket(context, packet, sender);
        }
    }

    // A probe answer is given once at most, a done only in place of one.
    context.sendQueue->close();
    int confirmations = 0;
    while (const std::optional<RendezvousQueueItem> item = context.sendQueue->take()) {
        const std::uint8_t type = rendezvousPacketType(item->packet);
        if (type == RENDEZVOUS_PROBE_ANSWER || type == RENDEZVOUS_DONE)
            ++confirmations;
    }
    if (confirmations > 1)
        std::abort();
    return 0;
}
