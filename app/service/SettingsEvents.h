#pragma once
// Settings changed while the client runs: multicast DNS discovery and the two reverse
// listeners switched on or off (through the lookup control event, which the connection
// manager's services take by name), message tracing, a device's nickname qualified before it
// goes to its server, and the check that no device is in use before the client quits to be
// installed as a service.

#include <atomic>
#include <cstddef>
#include <functional>
#include <wx/event.h>

#include "app/Settings.h"
#include "app/ThreadEvents.h"

class Application;
class DeviceRecords;

class SettingsEvents {
public:
    struct Context {
        Application& application;
        DeviceRecords& records;
        // The switch that the client driver reads for message tracing.
        std::atomic<bool>& traceMessages;
        // The count of devices the client driver has in use; 0 without a driver.
        std::function<std::size_t()> devicesInUse;
    };

    explicit SettingsEvents(Context context);
    SettingsEvents(const SettingsEvents&) = delete;
    SettingsEvents& operator=(const SettingsEvents&) = delete;

    // Main thread.
    void bindEventHandlers(bool bind);

private:
    void handleToggleAutoFind(wxThreadEvent& event);
    void handleApplyAutoFind(wxThreadEvent& event);
    void handleSetReverseLookup(wxThreadEvent& event);
    void handleSetSslReverseLookup(wxThreadEvent& event);
    void handleSetTraceMessages(wxThreadEvent& event);
    void handleDeviceRename(wxThreadEvent& event);
    void handleInstallServiceCheck(wxThreadEvent& event);

    // Writes the opposite of the stored switch and starts or stops the named services to match.
    void flipLookupSwitch(const settings::BoolSetting& setting, bool defaultValue,
                          std::initializer_list<const char*> services);

    Context context;
    BoundEventTable<SettingsEvents> events;
};
