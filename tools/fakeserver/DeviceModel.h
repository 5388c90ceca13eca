#pragma once

#include "fakeserver/Device.h"
#include "fakeserver/MessageHandler.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace fakeserver {

// The devices that the server offers and which connection holds each. As a message handler
// it answers the client's device requests:
// - client ready (9): every device is announced, offered;
// - use (25) and use with password (66): a bind acknowledgement; when the device gets bound,
//   its new state goes to every ready connection. A device with a use-answer delay is
//   answered that much later (on a thread of the model's own) as it is then, or never;
// - stop using (35): an unbind answer; when the device is released, its new state goes to
//   every ready connection;
// - port power (48): a port power answer with the device's result, -1 for an unknown address;
// - set nickname (42): the device at the address takes the nickname when the request names
//   the address alone (ids 0xFFFF) or the device's ids and, when given, its serial; its new
//   state goes to every ready connection.
// A device held by a connection that closes becomes free again. Devices are keyed by address.
// The test side calls are thread-safe.
class DeviceModel final : public MessageHandler {
public:
    // The bound state names the holder by helloUuid, the uuid of the server's hello, since
    // that is what a client compares to recognise a device bound by itself.
    explicit DeviceModel(const Uuid& helloUuid, std::vector<Device> devices = {});
    // Joins the thread of the late answers; the answers still due are dropped.
    ~DeviceModel() override;
    DeviceModel(const DeviceModel&) = delete;
    DeviceModel& operator=(const DeviceModel&) = delete;

    void received(ServerConnection& connection, const Message& message) override;
    void closed(ServerConnection& connection) override;

    // Offers a device and announces it to every ready connection; throws std::invalid_argument
    // when its address is taken.
    void add(Device device);
    // Tells every ready connection that the device is gone; false for an unknown address.
    bool remove(std::uint32_t address);
    // Sends the holder an unbind with the result (such as kUnbindKicked), then announces the
    // device free; false when no connection holds it.
    bool takeAway(std::uint32_t address, std::int32_t result);
    // The id of the connection holding the device; none when it is free or unknown.
    std::optional<unsigned> holder(std::uint32_t address) const;
    // Who holds the device, and which of its bindings this is: a device released and bound
    // again, even by the same connection, counts as a new binding.
    struct Binding {
        unsigned connectionId = 0;
        std::uint64_t serial = 0;
    };
    std::optional<Binding> binding(std::uint32_t address) const;
    // A copy of the device; none for an unknown address.
    std::optional<Device> device(std::uint32_t address) const;
    // Waits until some connection holds the device and returns its id; none on time-out.
    std::optional<unsigned> waitUntilBound(std::uint32_t address, std::chrono::milliseconds timeout) const;
    // Waits until no connection holds the device; false on time-out.
    bool waitUntilFree(std::uint32_t address, std::chrono::milliseconds timeout) const;

private:
    struct Entry {
        Device device;
        // Valid while set: a connection leaves the model (closed) before it is destroyed.
        ServerConnection* holder = nullptr;
        BoundClient client;
        std::uint64_t bindingSerial = 0;
    };

    // A use request to answer at `due`.
    struct LateAnswer {
        std::chrono::steady_clock::time_point due;
        ServerConnection* connection; // valid while listed: closed() drops its answers
        Message request;
    };

    void announceAll(ServerConnection& connection);
    void use(ServerConnection& connection, const Message& message);
    void answerUse(ServerConnection& connection, const Message& message);
    void answerLateThreadRoutine();
    void stopUsing(ServerConnection& connection, std::uint32_t address);
    void rename(const Message& message);
    std::optional<std::int32_t> refusal(const Entry& entry, const ServerConnection& connection,
                                        const Message& message) const;
    void bind(Entry& entry, ServerConnection& connection);
    void release(Entry& entry);
    void broadcast(const Entry& entry, DeviceState state);
    Entry* find(std::uint32_t address);
    const Entry* find(std::uint32_t address) const;

    const Uuid helloUuid_;
    mutable std::mutex mutex_;
    mutable std::condition_variable holderChanged_;
    std::map<std::uint32_t, Entry> devices_;
    std::uint64_t bindings_ = 0;
    // The connections that said they are ready, in that order; each leaves when it closes.
    std::vector<ServerConnection*> ready_;
    std::vector<LateAnswer> lateAnswers_;
    bool stopping_ = false;
    std::condition_variable lateAnswerAdded_;
    std::thread lateAnswerer_; // started with the first late answer
};

}  // namespace fakeserver
