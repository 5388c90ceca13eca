/*
 * Keeps a map from a list entry to the uid that added it, stored in "/Settings/ManualHubOwners" as
 * alternating entry and uid. placesHeld counts a ServerList's entries against these records, and
 * write takes the list, so records of entries gone from it are not written.
 */
#include "app/ServerOwners.h"

#include "app/Application.h"
#include "app/CommaSplit.h"

// A pair whose uid is not a decimal number is skipped: its entry counts as the
// administrator's.
ServerOwners ServerOwners::parse(const wxString& text)
{
    ServerOwners parsed;
    const std::vector<wxString> parts = splitAtCommas(text);
    // Parts are taken two at a time; an odd last part has no uid and is dropped, so "a:1,1000,b:2"
    // records only "a:1".
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
        unsigned long uid = 0;
        if (!parts[i].empty() && parts[i + 1].ToULong(&uid, 10) && uid <= UINT32_MAX)
            parsed.owners[parts[i]] = static_cast<std::uint32_t>(uid);
    }
    return parsed;
}

ServerOwners ServerOwners::read(Application& application)
{
    return parse(application.readSetting(settings::manualHubOwners));
}

bool ServerOwners::write(Application& application, const ServerList& list) const
{
    ServerOwners kept;
    // The records are filtered into a copy, so this object keeps its own records unchanged.
    for (const auto& [entry, uid] : owners) {
        if (list.contains(entry))
            kept.owners.emplace(entry, uid);
    }
    return application.writeSetting(settings::manualHubOwners, kept.text());
}

std::optional<std::uint32_t> ServerOwners::addedBy(const wxString& entry) const
{
    const auto found = owners.find(entry);
    if (found == owners.end())
        return std::nullopt;
    return found->second;
}

void ServerOwners::recordAddedBy(const wxString& entry, std::uint32_t uid)
{
    owners[entry] = uid;
}

void ServerOwners::forget(const wxString& entry)
{
    owners.erase(entry);
}

PlacesHeld ServerOwners::placesHeld(const ServerList& list, std::optional<std::uint32_t> uid) const
{
    PlacesHeld held;
    // all counts every entry, empty ones and those without a record included.
    held.all = list.entries().size();
    for (const wxString& entry : list.entries()) {
        const std::optional<std::uint32_t> owner = addedBy(entry);
        held.ordinaryUsers += owner ? 1 : 0;
        // Without a uid, byThisUser stays zero. With entries added by 1000, 1000 and 1001 and uid
        // 1000, ordinaryUsers is 3 and byThisUser is 2.
        held.byThisUser += owner && uid && *owner == *uid ? 1 : 0;
    }
    return held;
}

wxString ServerOwners::text() const
{
    wxString joined;
    for (const auto& [entry, uid] : owners)
        joined += wxString::Format("%s%s,%u", joined.empty() ? "" : ",", entry, unsigned(uid));
    return joined;
}
