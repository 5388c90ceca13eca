#pragma once
// Shared pieces of the device-side tests of the application: an in-memory configuration,
// a recorder of posted events, event builders, and the application's device components
// wired together as the application object wires them.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <wx/event.h>
#include <wx/log.h>

#include "support/CapturedLog.h"
#include "support/MemoryApplication.h"
#include "support/TempDir.h"
#include "app/ActionTimer.h"
#include "app/DeviceId.h"
#include "app/EventPayloads.h"
#include "app/SerializablePayloads.h"
#include "app/ThreadEvents.h"
#include "app/service/AutoUse.h"
#include "app/service/ClientHooks.h"
#include "app/service/DeviceRecords.h"
#include "app/service/DeviceUse.h"
#include "app/service/HookThread.h"
#include "app/service/SavedPasswords.h"

namespace devicetest {

using testsupport::CapturedLog;
using testsupport::MemoryApplication;
using testsupport::readFile;
using testsupport::TempDir;

// Records every event of the given ids that reaches the global handler and passes it on.
// Bound after the components, so it sees an event before they do.
class EventRecorder {
public:
    explicit EventRecorder(std::vector<int> ids);
    ~EventRecorder();

    std::vector<int> ids() const;
    std::size_t count(int id) const;
    // The payloads of every recorded event of `id`, in order.
    template <typename Payload>
    std::vector<Payload> payloads(int id) const
    {
        std::vector<Payload> found;
        for (const auto& event : events) {
            if (event->GetId() == id && hasPayload<Payload>(*event))
                found.push_back(*payloadOf<Payload>(*event));
        }
        return found;
    }
    void clear() { events.clear(); }

private:
    void onEvent(wxThreadEvent& event);

    std::vector<int> boundIds;
    std::vector<std::unique_ptr<wxThreadEvent>> events;
};

// Runs every queued event, including those posted while handling.
void dispatch();
// Dispatches until `recorder` holds `count` events of `id` or `seconds` have passed.
bool waitForEvent(const EventRecorder& recorder, int id, double seconds, std::size_t count = 1);

// A connection dialled for the configured entry "host-<serial>:7575".
ConnectionEvent connectionEvent(std::uint16_t connectionId, std::int32_t state, const wxString& serial = "SER");
// A device (vendor 046d, product 0001) of connection `connectionId` on the server with serial
// SER; `ours` makes the bound id that of this client.
DeviceEvent deviceEvent(std::uint16_t connectionId, std::uint32_t address, std::uint8_t state, bool ours = false);
QualifiedAddressPayload qualified(DeviceId device);

// The device components as the application object puts them together, bound on the
// global handler, with a client driver that exists or can be made as a test says.
class DeviceSide {
public:
    DeviceSide();
    ~DeviceSide();

    // Posts the connection (logged in) and its devices, and dispatches them.
    void addConnection(std::uint16_t connectionId, const std::vector<DeviceEvent>& devices,
                       const wxString& serial = "SER");
    // Waits until the hooks asked for so far have ended, then dispatches the steps that
    // followed them.
    void awaitHooks();

    MemoryApplication application;
    TempDir dir;
    bool driverCanStart = true;
    bool driverExists = false;
    int driverCreations = 0;
    std::vector<DeviceId> presented; // the devices that the driver presents
    bool admin = false;
    std::int64_t now = 100000;

    ActionTimer timer;
    DeviceRecords records;
    AutoUse autoUse;
    ClientHooks hooks;
    HookThread hookThread;
    SavedPasswords savedPasswords;
    DeviceUse use;
};

} // namespace devicetest
