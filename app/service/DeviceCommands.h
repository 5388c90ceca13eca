#pragma once
// Device commands and custom commands of the control interface: the CUSTOM EVENT words for
// one device (port power and its cycle, port claim and release, the server's probing, new
// client hooks, free-form events for the server), the storing and removing of client hooks,
// CUSTOM COMMAND texts for the client driver or the message tracing, and the report of a
// port power switch that failed at the server.

#include <functional>
#include <optional>
#include <wx/event.h>

#include "app/ConnectionState.h"
#include "app/ThreadEvents.h"
#include "app/service/DelayedPosts.h"

class Application;
class DeviceRecords;

// The text of a CUSTOM EVENT after its placeholders were filled in for `device`:
// "$VENDOR_ID$" and "$PRODUCT_ID$" in every text, "$ADDRESS$" and "$SERVER_SERIAL$" in hook
// texts only. A hook text whose placeholder value is more than letters, digits and ". _ : -"
// is refused: nothing.
std::optional<wxString> substitutePlaceholders(const wxString& text, const DeviceEvent& device, bool hookText);

class DeviceCommands {
public:
    // `ensureClientDriver` creates the client driver when there is none.
    DeviceCommands(Application& application, DeviceRecords& records, std::function<void()> ensureClientDriver);

    // Main thread.
    void bindEventHandlers(bool bind);

    // Ends the power cycles still waiting to switch on, without switching on.
    void stopPowerCycles();

private:
    void handleCustomEvent(wxThreadEvent& event);
    void handleSetClientDeviceHook(wxThreadEvent& event);
    void handleCustomCommand(wxThreadEvent& event);
    void handlePowerCyclePort(wxThreadEvent& event);
    void handlePortPowerControlAck(wxThreadEvent& event);

    // Callers hold the records' lock.
    void postDeviceCommand(const wxString& text, const DeviceEvent& device);

    Application& application;
    DeviceRecords& records;
    std::function<void()> ensureClientDriver;
    DelayedPosts powerOnPosts;
    BoundEventTable<DeviceCommands> events;
};
