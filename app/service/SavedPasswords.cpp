#include "app/service/SavedPasswords.h"

#include <algorithm>
#include <wx/tokenzr.h>

#include "app/Application.h"
#include "app/ConnectionStateBits.h"
#include "app/EventPayloads.h"
#include "app/Log.h"

namespace {

wxArrayString partsOf(Application& application, const settings::TextSetting& setting)
{
    wxString value;
    application.lookupSetting(setting, value);
    return value.empty() ? wxArrayString() : wxStringTokenize(value, ",", wxTOKEN_RET_EMPTY_ALL);
}

void append(wxString& list, const wxString& first, const wxString& second)
{
    if (!list.empty())
        list += ",";
    list += first + "," + second;
}

} // namespace

// Every TLS set-up of the client requires the server's certificate to verify, and a
// connection logs in only once its handshake is done: a secure connection that has logged in
// has a verified certificate.
SavedPasswords::Peer SavedPasswords::Peer::of(const ConnectionEvent& connection, const wxString& deviceKey)
{
    return {deviceKey, connection.configuredEntry,
            connection.secure && (connection.state & kConnectionLoggedInBit) != 0};
}

SavedPasswords::SavedPasswords(Application& application, std::function<wxString()> keyFilePath)
    : application(application), protection(std::move(keyFilePath))
{
}

std::vector<SavedPasswords::Entry> SavedPasswords::load()
{
    const wxArrayString parts = partsOf(application, settings::presavedPasswords);
    const wxArrayString bound = partsOf(application, settings::presavedPasswordEntries);
    std::vector<Entry> entries;
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
        Entry entry{parts[i], parts[i + 1], std::nullopt};
        if (i + 1 < bound.size() && bound[i] == entry.deviceKey)
            entry.configuredEntry = bound[i + 1];
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Protects what is still clear text; an entry that cannot be protected now was in clear in
// the file already and stays as it was.
void SavedPasswords::store(std::vector<Entry>& entries)
{
    wxString passwords;
    wxString bound;
    for (Entry& entry : entries) {
        if (!PasswordProtection::isProtected(entry.stored)) {
            if (const auto sealed = protection.protect(entry.stored, entry.deviceKey))
                entry.stored = *sealed;
        }
        append(passwords, entry.deviceKey, entry.stored);
        if (entry.configuredEntry)
            append(bound, entry.deviceKey, *entry.configuredEntry);
        else
            append(bound, wxString(), wxString());
    }
    application.writeSetting(settings::presavedPasswords, passwords);
    application.writeSetting(settings::presavedPasswordEntries, bound);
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

// A connection whose certificate verified may have any password of its device key; another
// only those of the entry it was dialled for, and those that belong to no entry yet.
std::vector<SavedPasswords::Entry>::iterator SavedPasswords::firstFor(std::vector<Entry>& entries, const Peer& peer)
{
    return std::find_if(entries.begin(), entries.end(), [&](const Entry& entry) {
        if (peer.deviceKey.empty() || entry.deviceKey != peer.deviceKey)
            return false;
        if (peer.certificateVerified)
            return true;
        return !peer.configuredEntry.empty() &&
               (!entry.configuredEntry || *entry.configuredEntry == peer.configuredEntry);
    });
}

wxString SavedPasswords::find(const Peer& peer)
{
    std::vector<Entry> entries = load();
    const auto found = firstFor(entries, peer);
    if (found == entries.end())
        return wxString();
    const wxString password = passwordOf(*found);
    if (!found->configuredEntry && !peer.configuredEntry.empty() && !password.empty()) {
        found->configuredEntry = peer.configuredEntry;
        store(entries);
    }
    return password;
}

void SavedPasswords::add(const Peer& peer, const wxString& password)
{
    if (peer.deviceKey.empty())
        return;
    if (peer.deviceKey.Find(',') != wxNOT_FOUND || password.Find(',') != wxNOT_FOUND) {
        QN_LOG_WITHIN(refusedPasswords, "The password for device %s cannot be saved: it contains \",\"",
                      peer.deviceKey);
        return;
    }
    std::vector<Entry> entries = load();
    for (Entry& entry : entries) {
        if (entry.deviceKey != peer.deviceKey || passwordOf(entry) != password)
            continue;
        if (entry.configuredEntry == peer.configuredEntry)
            return;
        // The entry asked for this password, so it is the first to ask.
        if (!entry.configuredEntry && !peer.configuredEntry.empty()) {
            entry.configuredEntry = peer.configuredEntry;
            store(entries);
            return;
        }
    }
    // A new password is never written in clear.
    const auto sealed = protection.protect(password, peer.deviceKey);
    if (!sealed)
        return;
    entries.push_back({peer.deviceKey, *sealed, peer.configuredEntry});
    store(entries);
}

bool SavedPasswords::removeFirst(const Peer& peer)
{
    std::vector<Entry> entries = load();
    const auto found = firstFor(entries, peer);
    if (found == entries.end())
        return false;
    entries.erase(found);
    store(entries);
    return true;
}

void SavedPasswords::clear()
{
    application.writeSetting(settings::presavedPasswords, wxString());
    application.writeSetting(settings::presavedPasswordEntries, wxString());
}
