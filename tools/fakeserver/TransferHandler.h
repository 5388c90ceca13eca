#pragma once

#include "fakeserver/ControlRequests.h"
#include "fakeserver/DeviceModel.h"
#include "fakeserver/EndpointBehaviours.h"
#include "fakeserver/MessageHandler.h"
#include "fakeserver/TransferMessages.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fakeserver {

struct ControlRecord {
    SetupPacket setup;
    // A host-to-device request's data stage.
    std::vector<std::uint8_t> data;
};

struct EndpointActivity {
    // OUT endpoints: what came in. A bulk or interrupt transfer is one packet; of an
    // isochronous transfer, the packets whose status is not negative count.
    std::uint64_t bytesReceived = 0;
    std::uint64_t packetsReceived = 0;
    // OUT endpoints of a SourceSink device: the transfers whose data was off the pattern.
    std::uint64_t patternMismatches = 0;
    // IN endpoints: the requests answered, whatever the status, and the data sent.
    std::uint64_t inRequestsAnswered = 0;
    std::uint64_t bytesSent = 0;
};

// What the transfers of a device's bindings did, from the handler's start.
struct DeviceActivity {
    std::vector<ControlRecord> controlRequests;
    std::map<std::uint8_t, EndpointActivity> endpoints;
    std::uint32_t resets = 0;
    std::uint32_t clearHalts = 0;
    // The IN requests waiting for an answer now.
    std::size_t heldInRequests = 0;
};

// Answers the transfers of the devices that a connection holds in the DeviceModel, so that a
// client can present a device to a USB host:
// - control transfer (13) → control reply (14): what the device's behaviour claims, else the
//   standard requests (ControlRequests.h);
// - bulk or interrupt transfer (18) → reply (19), by the device's EndpointBehaviours; an IN
//   request without data yet is held and answered, in order, once there is some, so that the
//   connection's thread never waits;
// - isochronous transfer (36 → 37, 77 → 76);
// - clear halt (26) → reply (27); reset device (22): no reply, every halt ends.
// A request for an endpoint outside the active alternate settings, or of the wrong kind, fails
// with kStatusNoEndpoint; an IN request for a halted endpoint with kStatusStall.
// A request for a device that the connection does not hold fails with kStatusNoDevice (a reset
// gets no reply either way). A request too short for its fields is dropped. A device's
// ReplyFault spoils the replies of its data endpoints (Device.h).
// OUT data off a SourceSink device's pattern is counted in the endpoint's activity and logged,
// one line for each run of such transfers on an endpoint.
// The state of a binding (queued data, held requests, halts, configuration) ends with it: when
// the device is released, bound anew, or the connection closes.
//
// Put it after the DeviceModel in a server's handlers, so that it sees a release that a
// message asked for already done. The test side calls are thread-safe.
class TransferHandler final : public MessageHandler {
public:
    // Takes the lines to log, without their line ends.
    using Log = std::function<void(const std::string& line)>;

    explicit TransferHandler(std::shared_ptr<const DeviceModel> model, Log log = {});

    void received(ServerConnection& connection, const Message& message) override;
    void closed(ServerConnection& connection) override;

    DeviceActivity activity(std::uint32_t address) const;
    // Waits until the device's activity meets the condition; false on time-out.
    bool waitForActivity(std::uint32_t address, const std::function<bool(const DeviceActivity&)>& condition,
                         std::chrono::milliseconds timeout) const;
    // While not answering, every IN request is held, so that a test can leave the host waiting
    // in a transfer. Answering again answers what can be of the held requests at once.
    void setAnswering(bool answering);

private:
    struct Session {
        Session(std::uint64_t binding, const Device& device);

        const std::uint64_t binding;
        ControlRequests control;
        EndpointBehaviours behaviours;
        std::optional<std::uint16_t> echoedLength;
        ReplyFault replyFault;
        // IN requests in order of arrival.
        std::deque<Message> held;
        // The OUT endpoints whose last transfer was off the pattern.
        std::set<std::uint8_t> offPattern;
    };
    using Sessions = std::map<std::uint32_t, Session>;

    void handle(ServerConnection& connection, Session& session, DeviceActivity& activity, const Message& message);
    void control(ServerConnection& connection, Session& session, DeviceActivity& activity, const Message& message);
    void bulk(ServerConnection& connection, Session& session, DeviceActivity& activity, const Message& message);
    void isochronous(ServerConnection& connection, Session& session, DeviceActivity& activity, const Message& message);
    void clearHalt(ServerConnection& connection, Session& session, DeviceActivity& activity, const Message& message);
    void countPatternMismatch(Session& session, DeviceActivity& activity, std::uint32_t address, std::uint8_t endpoint,
                              const std::optional<PatternMismatch>& mismatch);
    bool answerIn(ServerConnection& connection, Session& session, DeviceActivity& activity, const Message& request);
    bool answerBulkIn(ServerConnection& connection, Session& session, DeviceActivity& activity,
                      const BulkTransfer& transfer, const Message& request);
    void answerIsoIn(ServerConnection& connection, Session& session, DeviceActivity& activity,
                     const IsoTransfer& transfer, const Message& request);
    void answerHeld(ServerConnection& connection, Session& session, DeviceActivity& activity);
    // Sends the reply to a data endpoint's transfer, and what the session's fault adds.
    static void sendDataReply(ServerConnection& connection, const Session& session, const Message& reply);
    Session* currentSession(ServerConnection& connection, std::uint32_t address);
    bool isCurrent(const ServerConnection& connection, std::uint32_t address, const Session& session) const;
    DeviceActivity snapshot(std::uint32_t address) const;

    const std::shared_ptr<const DeviceModel> model_;
    const Log log_;
    mutable std::mutex mutex_;
    mutable std::condition_variable activityChanged_;
    bool answering_ = true;
    // Valid while present: a connection leaves (closed) before it is destroyed.
    std::map<ServerConnection*, Sessions> sessions_;
    std::map<std::uint32_t, DeviceActivity> activity_;
};

}  // namespace fakeserver
