#pragma once
// The handlers that switch the "/AutoShare" settings: every device, a server, and the three
// device forms (this device on this port, this device on any port, any device on this
// port), and the clearing of them all. A setting switched on asks for the free devices it
// now selects, at once or after "/General/AutoUseDelaySec".

#include <cstdint>
#include <wx/event.h>

#include "app/ConnectionState.h"
#include "app/ThreadEvents.h"

class Application;
class AutoUse;
class DeviceRecords;

class AutoUseSwitches {
public:
    AutoUseSwitches(Application& application, DeviceRecords& records, AutoUse& autoUse, ServerKeyBuilder serverKey);

    // Main thread.
    void bindEventHandlers(bool bind);

    // Posts `eventId` (one of the three device forms' set events) for the device with its
    // server's and its own fields; nothing when the device has no record.
    void postToggleAutoUse(DeviceId device, int eventId);

private:
    void handleToggleAutoUseAll(wxThreadEvent& event);
    void handleToggleAutoUseHub(wxThreadEvent& event);
    void handleAutoUseHubSet(wxThreadEvent& event);
    void handleToggleAutoUseDevicePort(wxThreadEvent& event);
    void handleToggleAutoUseDevice(wxThreadEvent& event);
    void handleToggleAutoUsePort(wxThreadEvent& event);
    void handleAutoUseDevicePortSet(wxThreadEvent& event);
    void handleAutoUseDeviceSet(wxThreadEvent& event);
    void handleAutoUsePortSet(wxThreadEvent& event);
    void handleClearAutoUse(wxThreadEvent& event);

    void toggleForDevice(wxThreadEvent& event, int setEventId);
    // The set events of the device forms: flips the form's key and writes "0" to the other two.
    void switchDeviceForm(wxThreadEvent& event, std::size_t form);

    Application& application;
    DeviceRecords& records;
    AutoUse& autoUse;
    ServerKeyBuilder serverKey;
    BoundEventTable<AutoUseSwitches> events;
};
