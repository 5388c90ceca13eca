#pragma once
// The configured servers of "/Settings/ManualHubs": entries separated by commas, each a
// "host:port" of a server or a rendezvous address. Every reader and writer of the setting
// goes through this value, so that all of them split and compare entries alike: entries are
// compared whole ("a:1" is not part of "xa:17"), and an empty entry between two commas counts
// while none follows a final comma.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>
#include <wx/string.h>

class Application;

class ServerList {
public:
    // Configured servers and rendezvous addresses together: the client keeps trying to
    // reach every one, and any local user may add them.
    static constexpr std::size_t kMaxEntries = 64;

    static ServerList parse(const wxString& text);
    static ServerList read(Application& application);
    bool write(Application& application) const;

    const std::vector<wxString>& entries() const& { return list; }
    // A list read for one loop gives its entries away, so that they outlive it.
    std::vector<wxString> entries() && { return std::move(list); }
    bool contains(const wxString& entry) const;
    // A full list takes no further entry.
    bool isFull() const;
    // Whether an entry is one that `same` takes for the wanted one.
    bool containsMatch(const std::function<bool(const wxString&)>& same) const;
    // Appends the entry, whether or not the list holds it already.
    void add(const wxString& entry);
    // Removes every entry equal to `entry`, and the empty entries with them; answers whether
    // one was equal (when none was, the list is left as it was).
    bool remove(const wxString& entry);
    bool removeMatches(const std::function<bool(const wxString&)>& same);
    // The entries joined by commas.
    wxString text() const;

    // The entry that stands for a configured server: "host:port" in lower case.
    static wxString serverEntry(const wxString& host, std::int32_t port);
    // An entry's host and port texts: the port follows the last colon, so that an IPv6 host
    // keeps its own colons; without a colon the whole entry is the host.
    struct HostPort {
        wxString host;
        wxString port;
        bool hasPort = false;
    };
    static HostPort splitAtLastColon(const wxString& entry);

private:
    std::vector<wxString> list;
};
