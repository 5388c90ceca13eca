#pragma once
// What the data endpoints of the presented device have asked of the server and not had
// answered yet, as a transport keeps the commands it has sent until each is acknowledged.
//
// Every request of a data endpoint carries the endpoint's tag and a number of its own, which
// the server hands back in its reply. A reply is taken only when it answers a request that
// is outstanding: same tag, same kind (the kind says the transfer type and the direction),
// same number; taking it marks the request answered, so that a duplicate, a reply to a
// request given up, one for another direction or one nobody sent is told apart from the
// answer that an endpoint waits for. What the taken request asked for bounds what its reply
// may bring: a bulk or interrupt IN reply no longer than the length asked, an isochronous
// packet no longer than its slot.
//
// An IN request stays at the server until the device has data for it, and the server has no
// way to take it back. When its endpoint is shut down (a new setting or configuration), the
// next endpoint of the same address, type and packet size takes it over, tag, number and
// all, instead of asking anew; any other request of a shut-down endpoint is forgotten, and
// its late reply is one nobody asked for.
//
// Any thread. Its lock is taken inside the gadget's endpoint lock and an isochronous OUT
// endpoint's lock of its held packets, and nothing is called under it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

class SentRequests {
public:
    using Clock = std::chrono::steady_clock;

    enum class Kind : std::uint8_t { BulkIntIn, BulkIntOut, ClearHalt, IsoIn, IsoOut };

    struct Request {
        Kind kind = Kind::BulkIntIn;
        std::uint64_t sequence = 0;
        // A bulk or interrupt IN request: the bytes asked for; an isochronous IN request: the
        // length of each packet's slot; 0 for the others.
        std::uint32_t length = 0;
        Clock::time_point sentAt;
    };

    // What an endpoint is, for the takeover of its IN requests.
    struct Endpoint {
        std::uint8_t address = 0; // bEndpointAddress
        bool isochronous = false;
        std::uint16_t packetSize = 0;
        bool operator==(const Endpoint&) const = default;
    };

    // A new endpoint: the tag it takes. An IN endpoint takes over the tag, and with it the IN
    // requests, that the last endpoint of its address left at the server, when that one was
    // the same (type and packet size); otherwise it takes `freshTag`, and requests left for
    // another packet size are forgotten.
    std::uint32_t enable(const Endpoint& endpoint, std::uint32_t freshTag);
    // The endpoint of `tag` is shut down.
    void retire(std::uint32_t tag);
    // Every request is forgotten: the presentation has ended.
    void clear();

    // Records a request of the endpoint that is about to go out; the number it carries.
    std::uint64_t note(std::uint32_t tag, Kind kind, std::uint32_t length, Clock::time_point sentAt);
    // The outstanding request that a reply answers, marked answered; none when the reply
    // answers nothing outstanding.
    std::optional<Request> answer(std::uint32_t tag, Kind kind, std::uint64_t sequence);
    // Gives up the endpoint's requests of the kind that were sent before `sentBefore`: their
    // replies are ones nobody asked for from now on. How many there were.
    std::size_t giveUp(std::uint32_t tag, Kind kind, Clock::time_point sentBefore);

    std::size_t outstanding(std::uint32_t tag, Kind kind) const;
    // When the oldest outstanding request of the kind went out; none when there is none.
    std::optional<Clock::time_point> oldestSent(std::uint32_t tag, Kind kind) const;

private:
    struct Record {
        std::optional<Endpoint> endpoint; // while enabled
        std::uint64_t lastSequence = 0;
        std::deque<Request> outstanding; // in the order sent
    };
    // An IN endpoint that was shut down with requests at the server.
    struct Left {
        std::uint32_t tag = 0;
        Endpoint endpoint;
    };

    void forgetIfIdle(std::map<std::uint32_t, Record>::iterator record); // with lock held

    mutable std::mutex lock;
    std::map<std::uint32_t, Record> records;  // by tag; guarded by lock
    std::map<std::uint8_t, Left> left;        // by endpoint address; guarded by lock
};
