#pragma once
// The packets of an isochronous OUT stream on their way to the server, ten to a message, so
// that a message does not go out per packet. A stream that stops leaves fewer than ten held:
// they go out once no packet has come for half a batch time (the time of ten packets at the
// endpoint's interval), so within a batch time of the stream's last packet, and before a
// request of the host that ends the stream. A stream that runs brings a packet (or an empty
// read) every interval.
//
// No threads, no clock of its own: its endpoint gives the time and locks it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

class IsoOutBatch {
public:
    using Clock = std::chrono::steady_clock;
    using Packets = std::vector<std::vector<std::uint8_t>>;

    explicit IsoOutBatch(Clock::duration batchTime) : batchTime(batchTime) {}

    // Holds a packet of the host read at `now`; the packets of a message once they are ten.
    std::optional<Packets> hold(std::vector<std::uint8_t> packet, Clock::time_point now);
    // What is held, for a message of fewer than ten; none when nothing is.
    std::optional<Packets> takeHeld();
    // What is held once its last packet has waited half a batch time by `now`.
    std::optional<Packets> takeStale(Clock::time_point now);
    // When what is held becomes stale; none when nothing is held.
    std::optional<Clock::time_point> staleAt() const;

private:
    const Clock::duration batchTime;
    Packets held;
    Clock::time_point lastHeldAt;
};
