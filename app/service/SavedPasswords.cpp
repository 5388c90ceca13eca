#include "app/service/SavedPasswords.h"

#include <wx/tokenzr.h>

#include "app/Application.h"
#include "app/Log.h"

SavedPasswords::SavedPasswords(Application& application, std::function<wxString()> keyFilePath)
    : application(application), protection(std::move(keyFilePath))
{
}

std::vector<SavedPasswords::Entry> SavedPasswords::load()
{
    wxString value;
    application.lookupSetting(settings::presavedPasswords, value);
    std::vector<Entry> entries;
    if (value.empty())
        return entries;
    const wxArrayString parts = wxStringTokenize(value, ",", wxTOKEN_RET_EMPTY_ALL);
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2)
        entries.push_back({parts[i], parts[i + 1]});
    return entries;
}

// Protects what is still clear text; an entry that cannot be protected now was in clear in
// the file already and stays as it was.
void SavedPasswords::store(std::vector<Entry>& entries)
{
    wxString value;
    for (Entry& entry : entries) {
        if (!PasswordProtection::isProtected(entry.stored)) {
            if (const auto sealed = protection.protect(entry.stored, entry.deviceKey))
                entry.stored = *sealed;
        }
        if (!value.empty())
            value += ",";
        value += entry.deviceKey + "," + entry.stored;
    }
    application.writeSetting(settings::presavedPasswords, value);
}

wxString SavedPasswords::passwordOf(const Entry& entry)
{
    if (!PasswordProtection::isProtected(entry.stored))
        return entry.stored;
    if (const auto password = protection.reveal(entry.stored, entry.deviceKey))
        return *password;
    QN_LOG_WARNING("The saved password for device %s cannot be read", entry.deviceKey);
    return wxString();
}

wxString SavedPasswords::find(const wxString& deviceKey)
{
    for (const Entry& entry : load()) {
        if (entry.deviceKey == deviceKey)
            return passwordOf(entry);
    }
    return wxString();
}

void SavedPasswords::add(const wxString& deviceKey, const wxString& password)
{
    if (deviceKey.Find(',') != wxNOT_FOUND || password.Find(',') != wxNOT_FOUND) {
        QN_LOG_LIMITED(refusedPasswords, QN_LOG_WARNING, "The password for device %s cannot be saved: it contains \",\"",
                       deviceKey);
        return;
    }
    std::vector<Entry> entries = load();
    for (const Entry& entry : entries) {
        if (entry.deviceKey == deviceKey && passwordOf(entry) == password)
            return;
    }
    // A new password is never written in clear.
    const auto sealed = protection.protect(password, deviceKey);
    if (!sealed)
        return;
    entries.push_back({deviceKey, *sealed});
    store(entries);
}

bool SavedPasswords::removeFirst(const wxString& deviceKey)
{
    std::vector<Entry> entries = load();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->deviceKey == deviceKey) {
            entries.erase(it);
            store(entries);
            return true;
        }
    }
    return false;
}

void SavedPasswords::clear()
{
    application.writeSetting(settings::presavedPasswords, wxString());
}
