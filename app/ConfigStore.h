#pragma once
// The configuration file of the client: where it lives, how it is opened, and the locked
// operations through which every thread reads and writes it.

#include <memory>
#include <mutex>
#include <wx/string.h>

class wxFileConfig;

class ConfigStore {
public:
    ConfigStore();
    ~ConfigStore();
    ConfigStore(const ConfigStore&) = delete;
    ConfigStore& operator=(const ConfigStore&) = delete;

    // Chooses and opens the file; returns the path in use (also kept in path()). A writable
    // file that exists but cannot be read is logged and left as it is: every write fails.
    // configPathOption: the file named on the command line, or "" for none.
    // executablePath: the executable as the system reports it; a "qnui.ini" beside it is a
    // read-only base file under the per-user file named after the executable.
    wxString open(const wxString& configPathOption, const wxString& executablePath);
    // Flushes and releases the file; later operations fail or give their defaults.
    void close();
    wxString path() const;

    // String and boolean writes reach the file at once, integer writes only when asked to.
    // A write is reported as failed when the value could not be stored or saved.
    bool configWriteString(const wxString& key, const wxString& value);
    bool configWriteBool(const wxString& key, bool value);
    bool configWriteInt(const wxString& key, int value, bool flush);

    // False when the key is absent; `value` is then unchanged.
    bool configLookupString(const wxString& key, wxString& value);
    wxString configReadString(const wxString& key, const wxString& defaultValue);
    long configReadLong(const wxString& key, long defaultValue);
    int configReadInt(const wxString& key, int defaultValue);
    // A stored number; non-zero means true.
    bool configReadBool(const wxString& key, bool defaultValue);
    bool configReadBoolDefaultFalse(const wxString& key);
    bool configDeleteEntry(const wxString& key);
    bool configDeleteGroup(const wxString& group);

    bool flush();
    // Removes every entry and the writable file.
    bool deleteAll();

private:
    static bool isReadable(const wxString& writablePath);
    // Callers hold configLock.
    bool lookupStringLocked(const wxString& key, wxString& value) const;
    bool lookupLongLocked(const wxString& key, long& value) const;

    mutable std::mutex configLock;
    std::unique_ptr<wxFileConfig> config;
    wxString configPath;
};
