#pragma once
// One enabled data endpoint of the presented device, with the thread that moves its data
// between Raw Gadget and the server.
//
// An IN endpoint keeps one transfer request outstanding at the server and writes the data
// of each reply to the host; a stalled bulk or interrupt request is followed by a clear halt,
// and the next request by the acknowledgement of that. A bulk or interrupt OUT endpoint
// reads one packet of the host after each credit that the server's previous reply grants;
// an isochronous OUT endpoint sends ten packets per message and grants itself the next
// credit, and sends the packets it holds when the host's next request on endpoint 0 may end
// it.
//
// Its requests carry its tag, which the server's replies hand back: the Raw Gadget handle
// and a number of its own, so that the replies to an endpoint that has been shut down never
// reach the one that Raw Gadget gives the same handle next.
// An IN request that the server still holds when its endpoint is shut down is taken over
// by the next endpoint of that address.
//
// Created, primed and started by the gadget's configuration handling; the reply handlers
// run on the driver thread under the gadget's endpoint lock, which the endpoint's own
// thread never takes. shutdown() must have run before the endpoint is destroyed.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "app/DeviceId.h"
#include "app/LogRateLimit.h"
#include "qngadget/DescriptorWalk.h"
#include "qngadget/TransferMessages.h"
#include "app/WaitQueue.h"

class ClientDriver;
class RawGadgetIo;

class ActiveEndpoint {
public:
    // What every endpoint of the presented device shares.
    struct Presentation {
        RawGadgetIo& io;
        ClientDriver& driver;
        DeviceId device;
    };

    ActiveEndpoint(const Presentation& presentation, std::uint32_t handle, std::uint32_t tag,
                   std::uint8_t interfaceNumber, const usbdesc::Endpoint& descriptor);
    ~ActiveEndpoint();
    ActiveEndpoint(const ActiveEndpoint&) = delete;
    ActiveEndpoint& operator=(const ActiveEndpoint&) = delete;

    // An IN endpoint asks the server for its first transfer, an OUT endpoint gets a credit.
    void prime();
    // An IN endpoint that took over the request its predecessor left at the server waits for
    // that request's reply instead of asking again.
    void adoptInRequest() { inRequestAtServer = true; }
    // The tag of this IN endpoint's request still at the server, once shut down.
    std::optional<std::uint32_t> inRequestLeft() const;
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
    std::uint8_t address() const { return endpoint.address(); }
    std::uint16_t packetLength() const { return endpoint.maxPacketSize(); }
    bool stopping() const { return stopRequested.load(); }

    // The server's replies for this endpoint; `message` is the reply that `reply` was read
    // from, kept until its data has been written to the host.
    void handleBulkIntAck(const transfer::BulkIntReply& reply, Message message);
    void handleClearHaltAck(const transfer::ClearHaltReply& reply);
    void handleIsoAck(const transfer::IsoReply& reply, Message message);

private:
    // An entry of the IN queue: data for the host, or a request for the next transfer. The
    // data stays in the server's reply, which the entry taken last of those pointing into it
    // holds: a bulk or interrupt reply's data entry, an isochronous reply's last packet, or
    // the request after a reply without packets.
    struct InItem {
        enum class Kind { Data, Submit };
        Kind kind = Kind::Submit;
        std::span<const std::uint8_t> data;
        Message reply;
    };

    void threadRoutine();
    void inEndpointProcessing();
    void bulkIntOutProcessing();
    void isoOutProcessing();
    bool holdIsoPacket(std::vector<std::uint8_t> packet);
    void sendIsoOut();
    void submitInRequest();
    void submitBulkIntInRequest();
    void submitIsoInRequest();
    void pushInData(std::span<const std::uint8_t> data, Message reply);
    void pushSubmit(Message reply = {});
    void pushCredit(int credit);
    // One packet of the host; false when the thread is to stop reading.
    bool readPacket(std::vector<std::uint8_t>& packet);
    int writePacket(std::span<const std::uint8_t> packet);
    void send(Message message);
    void installWakeUp(const char* kindName);
    transfer::EndpointContext context() const;
    std::uint32_t transferKind() const;

    const Presentation presentation;
    const std::uint32_t handle;
    const std::uint32_t tag;
    const std::uint8_t interface;
    const usbdesc::Endpoint endpoint;
    const std::uint32_t packetSize;
    // A server can fail every reply, and an isochronous stream can run late on every packet:
    // each kind is logged at most once a second while the endpoint lives.
    LogRateLimit failedReplies;
    LogRateLimit lateIsoData;

    std::atomic<bool> inRequestAtServer{false};
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> ended{false};
    std::thread thread;
    // Each closed by shutdown(), which ends the thread waiting on it.
    WaitQueue<InItem> inData;
    WaitQueue<int> outCredits;
    // An isochronous OUT endpoint's packets for its next message. The lock is held while a
    // message of them goes out, so that the packets reach the server in the host's order.
    std::mutex heldIsoPacketsLock;
    std::vector<std::vector<std::uint8_t>> heldIsoPackets;
    // Asks to hold every packet read so far, counted; the thread answers with the count it
    // has seen each time it is about to read.
    std::atomic<std::uint64_t> isoHoldAsked{0};
    std::atomic<std::uint64_t> isoHeldFor{0};
};
