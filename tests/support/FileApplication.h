/*
 * Forwards every configuration call of the Application interface to a ConfigStore member opened on
 * the given path, so tests read and write a real file through the client's own code. The
 * connection, log-path and command-line queries do not touch the store and answer with fixed
 * values.
 */
#pragma once
// An application for tests whose configuration is a real file, read and written through the
// client's own configuration store (its lock included, so that any thread may use it).

#include "app/Application.h"
#include "app/ConfigStore.h"

namespace testsupport {

class FileApplication : public Application {
public:
    // The store is opened before any override can run, so each call below works on the file at
    // path.
    explicit FileApplication(const wxString& path) { store.open(path, ""); }

    bool configWriteString(const wxString& key, const wxString& value) override
    {
        return store.configWriteString(key, value);
    }
    bool configWriteBool(const wxString& key, bool value) override { return store.configWriteBool(key, value); }
    bool configWriteInt(const wxString& key, int value, bool flush) override
    {
        return store.configWriteInt(key, value, flush);
    }
    bool configLookupString(const wxString& key, wxString& value) override
    {
        return store.configLookupString(key, value);
    }
    wxString configReadString(const wxString& key, const wxString& defaultValue) override
    {
        return store.configReadString(key, defaultValue);
    }
    long configReadLong(const wxString& key, long defaultValue) override
    {
        return store.configReadLong(key, defaultValue);
    }
    int configReadInt(const wxString& key, int defaultValue) override
    {
        return store.configReadInt(key, defaultValue);
    }
    bool configReadBool(const wxString& key, bool defaultValue) override
    {
        return store.configReadBool(key, defaultValue);
    }
    bool configDeleteEntry(const wxString& key) override { return store.configDeleteEntry(key); }
    bool configDeleteGroup(const wxString& group) override { return store.configDeleteGroup(group); }
    // No connection has an address or a peer certificate here, so every id gets an empty text.
    wxString getConnectionIpAsString(std::uint16_t) override { return ""; }
    wxString getSslPeerInfoString(std::uint16_t) override { return ""; }
    // A fixed log location, whatever the configuration holds.
    wxString getLogPath() override { return "OSEventLog"; }
    bool hasCmdLineArg(const wxString&) override { return false; }

    // Public, so that a test can reach the store directly as well as through the Application
    // calls.
    ConfigStore store;
};

} // namespace testsupport
