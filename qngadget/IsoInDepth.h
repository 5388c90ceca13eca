#pragma once
// How many requests an isochronous IN endpoint keeps on their way, and when it may ask again.
//
// The host takes a packet every interval, and a packet that is not there when its frame
// comes is lost. One request of ten packets at a time leaves each batch arriving after its
// first packet fell due, so an endpoint keeps kIsoInRequests requests of ten packets going:
// a slot is held from the request until the host starts on its reply's packets, so that the
// packets waiting for the host are never more than the requests can bring and the reply
// being written. A slot comes free when the packets of the replies before its own have been
// written, when its request is given up (a request that the server has not answered within
// isoGiveUpAfter() of its batch time), or, after a reply without packets, one batch time
// later, so that a server that answers at once with nothing does not draw a request per
// round trip.
//
// No threads, no clock of its own: the endpoint's thread gives the time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// Requests of ten packets that an isochronous IN endpoint keeps out: with three, a batch has
// three batch times to arrive after it was asked for, those of the reply being written and
// of the two after it.
inline constexpr std::size_t kIsoInRequests = 3;

// The time of one request's ten packets at the endpoint's interval: 2^(bInterval - 1) units,
// a unit being a frame (1 ms) at low and full speed and a microframe (125 us) above.
std::chrono::microseconds isoBatchTime(std::uint8_t bInterval, std::chrono::microseconds unit);
// How long a request of an isochronous endpoint may go unanswered before it is given up.
std::chrono::microseconds isoGiveUpAfter(std::chrono::microseconds batchTime);

class IsoInDepth {
public:
    using Clock = std::chrono::steady_clock;

    explicit IsoInDepth(std::size_t depth = kIsoInRequests);

    // Requests that are out already (taken over from the endpoint before) hold slots.
    void adopt(std::size_t requests);
    // How many requests may go out at `now`; their slots are held from then on.
    std::size_t take(Clock::time_point now);
    // A slot comes free at `at`.
    void free(Clock::time_point at);
    // When the next slot that is not free yet comes free; none when none waits.
    std::optional<Clock::time_point> nextFree(Clock::time_point now) const;
    std::size_t held() const { return heldSlots; }

private:
    std::size_t heldSlots = 0;
    std::vector<Clock::time_point> freeAt; // of the slots not held, each from when
};
