#pragma once
// Using and releasing server devices: turns use and release requests into work for the
// protocol handler of the device's connection, runs the client hooks around binds and
// releases, and handles the server's answers: retries and auto-use switched off for failed
// binds, saved device passwords sent and forgotten, and passwords kept until a bind works.
// This client uses one device at a time.

#include <cstdint>
#include <functional>
#include <wx/event.h>
#include <wx/eventfilter.h>

#include "app/ThreadEvents.h"
#include "app/EventPayloads.h"
#include "app/ConnectionState.h"

class Application;
class AutoUse;
class ClientHooks;
class DeviceRecords;
class SavedPasswords;

class DeviceUse {
public:
    struct Context {
        Application& application;
        DeviceRecords& records;
        AutoUse& autoUse;
        ClientHooks& hooks;
        SavedPasswords& savedPasswords;
        ServerKeyBuilder serverKey;
        // Creates the client driver when there is none; true when one exists afterwards.
        std::function<bool()> ensureClientDriver;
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
    // any protocol handler when this client may not use a device now.
    void bindEventHandlers(bool bind);

private:
    // Holds EVT_USE_DEVICE_WITH_PASSWORD back ahead of every handler, since the protocol
    // handlers, which take it, are bound after the application.
    class UseWithPasswordGate : public wxEventFilter {
    public:
        explicit UseWithPasswordGate(DeviceUse& owner) : owner(owner) {}
        int FilterEvent(wxEvent& event) override;

    private:
        DeviceUse& owner;
    };

    void handleRequestUseDevice(wxThreadEvent& event);
    void handleRequestStopUsingDevice(wxThreadEvent& event);
    void handleBindAck(wxThreadEvent& event);
    void handleUnbindAck(wxThreadEvent& event);
    void handleDevicePasswordRequired(wxThreadEvent& event);
    void handleSynchronousGetPassword(wxThreadEvent& event);

    // The driver exists (created if need be) and no device is in use by this client.
    bool mayUseDevice();
    void handleBindAckSucceeded(DeviceId bound);
    void handleBindAckFailed(const BindAckEvent& ack);
    void sendPresavedPassword(DeviceId device, std::int32_t result);

    // Callers hold the records' lock.
    wxString deviceKeyOf(const ConnectionState& record, std::uint32_t address) const;
    wxString findPresavedPassword(const ConnectionStates& records, DeviceId device);

    Context context;
    UseWithPasswordGate useWithPasswordGate{*this};
    BoundEventTable<DeviceUse> events;
};
