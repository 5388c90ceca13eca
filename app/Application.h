#pragma once
// The process-wide services that every subsystem reaches through the application object:
// configuration, two texts about a server connection, and the log target.

#include <cstdint>
#include <wx/object.h>
#include <wx/string.h>

#include "app/Settings.h"

class Application : public wxObject {
public:
    ~Application() override = default;

    // Configuration. Every operation is atomic; string and boolean writes reach the file
    // at once, integer writes only when asked to.
    virtual bool configWriteString(const wxString& key, const wxString& value) = 0;
    virtual bool configWriteBool(const wxString& key, bool value) = 0;
    virtual bool configWriteInt(const wxString& key, int value, bool flush) = 0;
    // False when the key is absent; `value` is then unchanged.
    virtual bool configLookupString(const wxString& key, wxString& value) = 0;
    virtual wxString configReadString(const wxString& key, const wxString& defaultValue) = 0;
    virtual long configReadLong(const wxString& key, long defaultValue) = 0;
    virtual int configReadInt(const wxString& key, int defaultValue) = 0;
    virtual bool configReadBool(const wxString& key, bool defaultValue) = 0;
    // Removes one entry, and its group when that becomes empty; the file follows at its
    // next flush.
    virtual bool configDeleteEntry(const wxString& key) = 0;
    // Removes a group with everything under it and saves the file at once.
    virtual bool configDeleteGroup(const wxString& group) = 0;

    // A setting of the table, read with its row's default or written.
    bool readSetting(const settings::BoolSetting& setting) { return configReadBool(setting.path, setting.defaultValue); }
    int readSetting(const settings::IntSetting& setting) { return configReadInt(setting.path, setting.defaultValue); }
    long readSetting(const settings::LongSetting& setting) { return configReadLong(setting.path, setting.defaultValue); }
    wxString readSetting(const settings::TextSetting& setting)
    {
        return configReadString(setting.path, setting.defaultValue);
    }
    // For a reader whose default is not the row's: "/General/AutoFind" follows the command line.
    bool readSetting(const settings::BoolSetting& setting, bool defaultValue)
    {
        return configReadBool(setting.path, defaultValue);
    }
    // False when the setting is absent; `value` is then unchanged.
    bool lookupSetting(const settings::TextSetting& setting, wxString& value)
    {
        return configLookupString(setting.path, value);
    }
    bool writeSetting(const settings::BoolSetting& setting, bool value) { return configWriteBool(setting.path, value); }
    bool writeSetting(const settings::TextSetting& setting, const wxString& value)
    {
        return configWriteString(setting.path, value);
    }

    // Peer address and TLS peer description of a connection; "" when there is no such connection.
    virtual wxString getConnectionIpAsString(std::uint16_t connectionId) = 0;
    virtual wxString getSslPeerInfoString(std::uint16_t connectionId) = 0;

    // The log target text: a file path, or "OSEventLog" for the system logger.
    virtual wxString getLogPath() = 0;
    virtual bool hasCmdLineArg(const wxString& name) = 0;

    // Settings of the command line that the lookups follow: the prefer-IPv6 switch, and the
    // default of "/General/AutoFind" (on unless auto-find was switched off).
    virtual bool preferIPv6() const { return false; }
    virtual bool autoFindDefault() const { return true; }
};
