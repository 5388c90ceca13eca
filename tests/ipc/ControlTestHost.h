#pragma once
// A control host for the control interface's tests: an in-memory configuration and a set
// of connection records that a test fills.

#include <map>
#include <mutex>

#include "app/ConnectionState.h"
#include "app/DeviceId.h"
#include "ipc/ControlHost.h"
#include "support/MemoryApplication.h"

namespace controltest {

using MemoryApplication = testsupport::MemoryApplication;

class ControlTestHost : public ControlHost {
public:
    ControlTestHost();

    // Adds a logged-in connection record and returns its event for the test to adjust.
    ConnectionEvent& addConnection(std::uint16_t connectionId, const wxString& serverName, const wxString& hostname);
    // Adds a device to its connection's record (which must exist).
    DeviceEvent& addDevice(DeviceId id, const wxString& product);

    Application& application() override { return config; }
    void readRecords(const std::function<void(const ConnectionStates&)>& reader) override;
    // The server serial, as with neither qualification setting on.
    wxString serverKey(const ConnectionEvent& connection) override { return connection.serverSerial; }
    bool isService() const override { return service; }
    bool autoFindDefault() const override { return autoFind; }
    wxString programName() const override { return "qnclient"; }
    void setDeleteConfigOnExit() override { deleteConfigOnExit = true; }
    // Names the pin display it was asked for.
    wxString clientStateDocument(PinDisplay pins) override
    {
        return pins == PinDisplay::shown ? "<ClientState pins=\"shown\"/>" : "<ClientState pins=\"hidden\"/>";
    }

    MemoryApplication config;
    ConnectionStates records;
    std::mutex recordsLock;
    bool service = false;
    bool autoFind = true;
    bool deleteConfigOnExit = false;
};

} // namespace controltest
