#pragma once
// Using and releasing server devices: turns use and release requests into work for the
// protocol handler of the device's connection, has the client hooks run around binds and
// releases on the hook thread, and handles the server's answers: retries and auto-use switched off for failed
// binds, saved device passwords sent and forgotten, and passwords kept until a bind works.
// This client presents one device at a time: a use is refused while a device is in use, but
// a use that is still pending (its hooks waiting or running, its server's answer outstanding)
// holds back no other device's. Of several uses out at once the first device bound is
// presented; the protocol handler hands the others back to their servers at once.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>
#include <wx/event.h>
#include <wx/eventfilter.h>

#include "app/ThreadEvents.h"
#include "app/EventPayloads.h"
#include "app/LogRateLimit.h"
#include "app/ConnectionState.h"
#include "app/service/ClientHooks.h"
#include "app/service/DeviceBookkeeping.h"
#include "app/service/HookThread.h"

class Application;
class AutoUse;
class DeviceRecords;
class SavedPasswords;

class DeviceUse {
public:
    struct Context {
        Application& application;
        DeviceRecords& records;
        AutoUse& autoUse;
        ClientHooks& hooks;
        HookThread& hookThread;
        SavedPasswords& savedPasswords;
        ServerKeyBuilder serverKey;
        // Creates the client driver when there is none; true when one exists afterwards.
        std::function<bool()> ensureClientDriver;
        // The devices that the client driver presents.
        std::function<std::vector<DeviceId>()> presentedDevices;
        // Admin or daemon: a release may be asked for devices that this client does not hold.
        std::function<bool()> mayReleaseAnyDevice;
        // A monotonic clock in milliseconds.
        std::function<std::int64_t()> nowMilliseconds;
    };

    explicit DeviceUse(Context context);
    DeviceUse(const DeviceUse&) = delete;
    DeviceUse& operator=(const DeviceUse&) = delete;
    ~DeviceUse();

    // Main thread. Besides the handlers, a use with a password is stopped before it reaches
    // any protocol handler when this client may not use a device now, and every use and
    // release request on its way to a protocol handler is noted: only the answers to them
    // run the after-bind and after-unbind hooks.
    void bindEventHandlers(bool bind);

private:
    // Sees the requests ahead of every handler, since the protocol handlers, which take
    // them, are bound after the application, and since other parts of the client post
    // release requests too.
    class RequestWatch : public wxEventFilter {
    public:
        explicit RequestWatch(DeviceUse& owner) : owner(owner) {}
        int FilterEvent(wxEvent& event) override;

    private:
        DeviceUse& owner;
    };

    // What a hook of a device needs, copied out of the records, so that a hook runs without
    // the records' lock.
    struct HookTarget {
        wxString serverKey;
        DeviceEvent device;
    };

    void handleRequestUseDevice(wxThreadEvent& event);
    void handleRequestStopUsingDevice(wxThreadEvent& event);
    void handleBindAck(wxThreadEvent& event);
    void handleUnbindAck(wxThreadEvent& event);
    void handleDevicePasswordRequired(wxThreadEvent& event);
    void handleSynchronousGetPassword(wxThreadEvent& event);
    void handleConnectionState(wxThreadEvent& event);

    // The driver exists (created if need be) and no device is in use by this client;
    // otherwise the refusal is logged.
    bool mayUseDevice();
    bool deviceInUse() const;
    // Lists a request for a device in the records, once.
    void noteRequest(DeviceList<QualifiedAddressPayload>& requests, DeviceId device);
    // Asks the hook thread for the hooks of `point` of the device (none when it is not in the
    // records); `then` is the step that follows them.
    void runHooks(ClientHooks::Point point, DeviceId device, const std::optional<HookTarget>& target,
                  std::function<void()> then = {});
    // `ours`: the answer to a use request of this client, and the device is presented.
    void handleBindAckSucceeded(DeviceId bound, bool ours);
    // What the report of a failed bind names: the auto-use setting switched off, whether
    // the server-wide setting was on, and the device's server and product.
    struct BindFailure {
        wxString detail;
        bool serverWideOn = false;
        wxString host;
        wxString product;
    };
    void handleBindAckFailed(const BindAckEvent& ack);
    std::optional<BindFailure> settleAutoUse(const BindAckEvent& ack);
    // What the verdict on a failed bind needs of its device, copied out of the records.
    struct FailedDevice {
        ConnectionEvent server;
        DeviceEvent device;
        bool passwordSaved = false;
    };
    // Nothing when the device is not in the records.
    std::optional<FailedDevice> failedDevice(const BindAckEvent& ack);
    void retryBind(const BindAckEvent& ack, const ConnectionEvent& server);
    void reportBindFailure(const BindAckEvent& ack, const BindFailure& failure);
    void sendPresavedPassword(DeviceId device, std::int32_t result);

    // The device of a hook, when it is in the records.
    std::optional<HookTarget> hookTarget(DeviceId device) const;

    // Callers hold the records' lock.
    wxString deviceKeyOf(const ConnectionState& record, std::uint32_t address) const;
    wxString findPresavedPassword(const ConnectionStates& records, DeviceId device);

    Context context;
    // Local users' USE requests, and servers' bind errors for no device and unbind answers,
    // can come at any rate.
    LogRateLimit refusedUses{"Use requests refused", wxLOG_Error};
    LogRateLimit bindErrorsForNoDevice{"Bind errors for no device", wxLOG_Message};
    ConnectionLogLimits bindErrors{"Bind errors"};
    LogRateLimit kicks{"Devices taken away", wxLOG_Message};
    RequestWatch requestWatch{*this};
    BoundEventTable<DeviceUse> events;
};
