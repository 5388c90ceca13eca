#pragma once
// Who added the configured servers that local users other than root and the service's own
// added: "/Settings/ManualHubOwners", a comma list alternating an entry of
// "/Settings/ManualHubs" and the uid that added it. An entry without a record is the
// administrator's: the configuration file's, or added by root or the service's user. The
// list itself stays as it was, so whatever reads only the list still reads it whole.
//
// The records give the users' entries their shares: of the list's places, and of the name
// look-ups while they are dialled, also after a restart; and they keep the administrator's
// entries from being removed by anyone else.

#include <cstdint>
#include <map>
#include <optional>
#include <wx/string.h>

#include "app/PlaceShares.h"
#include "app/ServerList.h"

class Application;

class ServerOwners {
public:
    // Of the list's places, users other than root and the service's own hold at most half,
    // one user at most 8; root and the service's user may take any free place.
    static constexpr PlaceLimits kListShares{ServerList::kMaxEntries, ServerList::kMaxEntries / 2, 8};

    static ServerOwners parse(const wxString& text);
    static ServerOwners read(Application& application);
    // Writes the records of the entries that `list` holds; those of entries gone from it are
    // dropped.
    bool write(Application& application, const ServerList& list) const;

    // The uid of the user who added `entry`; none for an entry of the administrator's.
    std::optional<std::uint32_t> addedBy(const wxString& entry) const;
    void recordAddedBy(const wxString& entry, std::uint32_t uid);
    // The entry is the administrator's from now on, or gone.
    void forget(const wxString& entry);

    // The places of `list` as the share of `uid` counts them: none for root and the
    // service's user.
    PlacesHeld placesHeld(const ServerList& list, std::optional<std::uint32_t> uid) const;
    // The records in their configuration form.
    wxString text() const;

private:
    std::map<wxString, std::uint32_t> owners; // by entry
};
