#pragma once
// Device commands and custom commands of the control interface: the CUSTOM EVENT words for
// one device (port power and its cycle, port claim and release, the server's probing, new
// client hooks, free-form events for the server), the storing and removing of client hooks,
// CUSTOM COMMAND texts for the client driver or the message tracing, and the report of a
// port power switch that failed at the server.

#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>
#include <wx/event.h>

#include "app/ConnectionState.h"
#include "app/ThreadEvents.h"
#include "app/ActionTimer.h"
#include "app/LogRateLimit.h"

class Application;
class DeviceRecords;

// The text of a CUSTOM EVENT after its placeholders were filled in for `device`:
// "$VENDOR_ID$" and "$PRODUCT_ID$" in every text, "$ADDRESS$" and "$SERVER_SERIAL$" in hook
// texts only. A hook text whose placeholder value is more than letters, digits and ". _ : -"
// is refused: nothing.
std::optional<wxString> substitutePlaceholders(const wxString& text, const DeviceEvent& device, bool hookText);

class DeviceCommands {
public:
    // `ensureClientDriver` creates the client driver when there is none. The second half of
    // a power cycle waits on `timer`, which is stopped before this object goes away.
    DeviceCommands(Application& application, DeviceRecords& records, ActionTimer& timer,
                   std::function<void()> ensureClientDriver);

    // Main thread.
    void bindEventHandlers(bool bind);

    // At exit: switches on at once every port whose power cycle is still off, and calls
    // `then` when each of their servers has answered every port power request for it, or
    // after a short wait for answers that do not come; at once when no port is off. `then`
    // may run on the timer's thread. Power cycles asked for afterwards do not start. Main thread.
    void finishPowerCycles(std::function<void()> then);

private:
    void handleCustomEvent(wxThreadEvent& event);
    void handleSetClientDeviceHook(wxThreadEvent& event);
    void handleCustomCommand(wxThreadEvent& event);
    void handlePowerCyclePort(wxThreadEvent& event);
    void handlePortPowerControlAck(wxThreadEvent& event);

    // Callers hold the records' lock.
    void postDeviceCommand(const wxString& text, const DeviceEvent& device);
    // Asks the device's server to switch its port; any thread.
    void requestPortPower(DeviceId device, bool on);
    void noteAnswer(DeviceId device);
    void endAnswerWait();

    Application& application;
    DeviceRecords& records;
    ActionTimer& timer;
    std::function<void()> ensureClientDriver;
    BoundEventTable<DeviceCommands> events;
    bool exiting = false; // main thread
    // A server may answer port power unasked, and a local user may send hooks at any rate.
    LogRateLimit portPowerErrors{"Port power errors", wxLOG_Error};
    LogRateLimit refusedHooks{"Client hooks refused", wxLOG_Warning};

    std::mutex answersLock; // guards the two below; no other lock is taken under it
    // Port power requests sent and not yet answered, per device (none: no entry).
    std::unordered_map<DeviceId, int> unanswered;
    // The step of the exit that waits for the answers to the last power-ons.
    std::function<void()> afterAnswers;
    std::vector<DeviceId> exitPowerOns;
};
