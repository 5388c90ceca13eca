#pragma once
// An application for unit tests: the configuration is a map, and the connection texts, the
// log path and the command-line arguments are what the test puts in.

#include <cstdint>
#include <map>
#include <set>
#include <wx/string.h>

#include "app/Application.h"

namespace testsupport {

class MemoryApplication : public Application {
public:
    std::map<wxString, wxString> values;
    std::map<std::uint16_t, wxString> peerAddresses;
    std::map<std::uint16_t, wxString> peerCertificates;
    wxString logPath;
    std::set<wxString> commandLineArgs;
    bool preferIPv6Switch = false;
    bool autoFindSwitch = false; // tests that search the network say so, in a namespace of their own

    // The stored text, "" when the key is absent.
    wxString valueOf(const wxString& key) const;
    bool has(const wxString& key) const { return values.count(key) != 0; }

    bool configWriteString(const wxString& key, const wxString& value) override;
    bool configWriteBool(const wxString& key, bool value) override;
    bool configWriteInt(const wxString& key, int value, bool flush) override;
    bool configLookupString(const wxString& key, wxString& value) override;
    wxString configReadString(const wxString& key, const wxString& defaultValue) override;
    long configReadLong(const wxString& key, long defaultValue) override;
    int configReadInt(const wxString& key, int defaultValue) override;
    // A number (non-zero is true) or "true" in any case.
    bool configReadBool(const wxString& key, bool defaultValue) override;
    bool configDeleteEntry(const wxString& key) override;
    // Every key under the group's path.
    bool configDeleteGroup(const wxString& group) override;
    wxString getConnectionIpAsString(std::uint16_t id) override;
    wxString getSslPeerInfoString(std::uint16_t id) override;
    wxString getLogPath() override { return logPath; }
    bool hasCmdLineArg(const wxString& name) override { return commandLineArgs.count(name) != 0; }
    bool preferIPv6() const override { return preferIPv6Switch; }
    bool autoFindDefault() const override { return autoFindSwitch; }
};

} // namespace testsupport
