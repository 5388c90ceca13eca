#pragma once
// A control host for the control interface's tests: an in-memory configuration and a set
// of connection records that a test fills.

#include <map>
#include <mutex>

#include "app/ConnectionState.h"
#include "ipc/ControlHost.h"

namespace controltest {

class MemoryApplication : public Application {
public:
    std::map<wxString, wxString> values;
    std::map<std::uint16_t, wxString> peerAddresses;
    std::map<std::uint16_t, wxString> peerCertificates;
    wxString logPath = "/tmp/qnclient.log";

    bool configWriteString(const wxString& key, const wxString& value) override;
    bool configWriteBool(const wxString& key, bool value) override;
    bool configWriteInt(const wxString& key, int value, bool flush) override;
    bool configLookupString(const wxString& key, wxString& value) override;
    bool configReadStringWithDefault(const wxString& key, wxString& value, const wxString& defaultValue) override;
    wxString configReadString(const wxString& key, const wxString& defaultValue) override;
    bool configLookupLong(const wxString& key, long& value, long defaultValue) override;
    long configReadLong(const wxString& key, long defaultValue) override;
    int configReadInt(const wxString& key, int defaultValue) override;
    bool configReadBool(const wxString& key, bool defaultValue) override;
    wxString getConnectionIpAsString(std::uint16_t id) override;
    wxString getSslPeerInfoString(std::uint16_t id) override;
    wxString getLogPath() override { return logPath; }
    bool hasCmdLineArg(const wxString& name) override { return name == "e"; }
};

class ControlTestHost : public ControlHost {
public:
    // Adds a logged-in connection record and returns its event for the test to adjust.
    ConnectionEvent& addConnection(std::uint16_t connectionId, const wxString& serverName, const wxString& hostname);
    // Adds a device to a connection's record (which must exist).
    DeviceEvent& addDevice(std::uint16_t connectionId, std::uint32_t address, const wxString& product);

    Application& application() override { return config; }
    void readRecords(const std::function<void(const ConnectionStates&)>& reader) override;
    // The server serial, as with neither qualification setting on.
    wxString serverKey(const ConnectionEvent& connection) override { return connection.serverSerial; }
    bool isService() const override { return service; }
    bool autoFindDefault() const override { return autoFind; }
    wxString programName() const override { return "qnclient"; }
    void setDeleteConfigOnExit() override { deleteConfigOnExit = true; }
    wxString clientStateDocument() override { return "<ClientState/>"; }

    MemoryApplication config;
    ConnectionStates records;
    std::mutex recordsLock;
    bool service = false;
    bool autoFind = true;
    bool deleteConfigOnExit = false;
};

} // namespace controltest
