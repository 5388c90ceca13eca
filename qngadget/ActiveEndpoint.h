#pragma once
// One enabled data endpoint of the presented device, with the thread that moves its data
// between Raw Gadget and the server.
//
// A bulk or interrupt IN endpoint keeps one transfer request outstanding at the server and
// writes the data of each reply to the host; a stalled request is followed by a clear halt,
// and the next request by the acknowledgement of that. A bulk or interrupt OUT endpoint
// reads one packet of the host after each credit that the server's answer to the packet
// before grants. An isochronous IN endpoint keeps a fixed number of requests of ten packets
// going (IsoInDepth.h); an isochronous OUT endpoint sends ten packets per message
// (IsoOutBatch.h), fewer when the stream stops, and none while its connection has too much
// waiting to be sent, as late isochronous data is lost anyway.
//
// Its requests are recorded in the presentation's SentRequests, which takes a server's reply
// only when it answers one of them; the gadget hands the endpoint the replies so taken, with
// the request each answers.
//
// Created, primed and started by the gadget's configuration handling; the reply handlers
// run on the driver thread under the gadget's endpoint lock, which the endpoint's own
// thread never takes. shutdown() must have run before the endpoint is destroyed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "app/DeviceId.h"
#include "app/LogRateLimit.h"
#include "app/WaitQueue.h"
#include "qngadget/DescriptorWalk.h"
#include "qngadget/IsoInDepth.h"
#include "qngadget/IsoOutBatch.h"
#include "qngadget/SentRequests.h"
#include "qngadget/TransferMessages.h"

class ClientDriver;
class RawGadgetIo;
class WakeUpAlarm;

// When a connection has more than this waiting to be sent, an isochronous OUT message is
// dropped instead of queued: a server that reads slower than the host streams would
// otherwise have the client hold the stream.
inline constexpr std::size_t kIsoOutBacklogLimit = 256 * 1024;

class ActiveEndpoint {
public:
    // What every endpoint of the presented device shares.
    struct Presentation {
        RawGadgetIo& io;
        ClientDriver& driver;
        DeviceId device;
        SentRequests& sent;
        // What an endpoint's bInterval counts: a frame, or a microframe at high speed and above.
        std::chrono::microseconds intervalUnit;
    };

    // `tag` is the one SentRequests::enable gave the endpoint.
    ActiveEndpoint(const Presentation& presentation, std::uint32_t handle, std::uint32_t tag,
                   std::uint8_t interfaceNumber, const usbdesc::Endpoint& descriptor);
    ~ActiveEndpoint();
    ActiveEndpoint(const ActiveEndpoint&) = delete;
    ActiveEndpoint& operator=(const ActiveEndpoint&) = delete;

    // An IN endpoint asks the server for what its requests taken over leave missing, an OUT
    // endpoint gets a credit.
    void prime();
    // Starts the endpoint's thread; false when it cannot start (logged).
    bool start();
    // Stops the thread and disables the endpoint; what is still queued is discarded.
    void shutdown();
    // An isochronous OUT endpoint sends the packets it holds for its next message, fewer than
    // ten, so that the end of a stream reaches the server before a new setting or
    // configuration does. Its thread is woken first to keep a packet that it has read but not
    // yet held.
    void sendHeldIsoPackets();

    std::uint8_t interfaceNumber() const { return interface; }
    std::uint32_t tag() const { return endpointTag; }

    // The server's replies for this endpoint, each with the request it answers; `message` is
    // the reply that `reply` was read from, kept until its data has been written to the host.
    void handleBulkIntAck(const transfer::BulkIntReply& reply, const SentRequests::Request& request, Message message);
    void handleClearHaltAck(const transfer::ClearHaltReply& reply);
    void handleIsoAck(const transfer::IsoReply& reply, const SentRequests::Request& request, Message message);

private:
    using Clock = std::chrono::steady_clock;

    // An entry of the IN queue: data for the host, or the start of an isochronous reply, with
    // which its request's slot comes free at `slotFreeAt`. The data stays in the server's
    // reply, which the entry taken last of those pointing into it holds.
    struct InItem {
        enum class Kind { Data, BatchStart };
        Kind kind = Kind::Data;
        std::span<const std::uint8_t> data;
        Message reply;
        Clock::time_point slotFreeAt;
    };

    void threadRoutine();
    void bulkIntInProcessing();
    void isoInProcessing();
    void bulkIntOutProcessing();
    void isoOutProcessing();
    void refillIsoInRequests(Clock::time_point now);
    std::optional<Clock::time_point> nextIsoInWake(Clock::time_point now) const;
    void holdIsoPacket(std::vector<std::uint8_t> packet, WakeUpAlarm& staleAlarm);
    void sendIsoOut(const IsoOutBatch::Packets& packets);
    void submitBulkIntInRequest();
    void submitIsoInRequest();
    void pushCredit(int credit);
    // One packet of the host; false when the thread is to stop reading.
    bool readPacket(std::vector<std::uint8_t>& packet);
    int writePacket(std::span<const std::uint8_t> packet);
    void send(Message message);
    transfer::EndpointContext context(std::uint64_t sequence) const;
    std::uint32_t transferKind() const;

    const Presentation presentation;
    const std::uint32_t handle;
    const std::uint32_t endpointTag;
    const std::uint8_t interface;
    const usbdesc::Endpoint endpoint;
    const std::uint32_t packetSize;
    const std::chrono::microseconds batchTime; // of ten packets, for an isochronous endpoint
    // A server can fail every reply, send more than asked on every one, and an isochronous
    // stream can run late on every packet, outrun its connection or fail the alarm of every
    // packet it holds: each kind is logged at most once a second while the endpoint lives.
    LogRateLimit failedReplies;
    LogRateLimit longReplies;
    LogRateLimit lateIsoData;
    LogRateLimit droppedIsoData;
    LogRateLimit failedAlarms;

    std::atomic<bool> stopRequested{false};
    std::atomic<bool> ended{false};
    // Held while the thread is signalled or joined, so that it is never signalled once joined.
    std::mutex threadLock;
    std::thread thread;
    // Each closed by shutdown(), which ends the thread waiting on it.
    WaitQueue<InItem> inData;
    WaitQueue<int> outCredits;
    // An isochronous IN endpoint's requests on their way; prime() and then its thread alone.
    IsoInDepth isoInDepth;
    // An isochronous OUT endpoint's packets for its next message. The lock is held while a
    // message of them goes out, so that the packets reach the server in the host's order.
    std::mutex heldIsoPacketsLock;
    IsoOutBatch heldIsoPackets;
    // Asks to hold every packet read so far, counted; the thread answers with the count it
    // has seen each time it is about to read.
    std::atomic<std::uint64_t> isoHoldAsked{0};
    std::atomic<std::uint64_t> isoHeldFor{0};
};
