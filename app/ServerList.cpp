/*
 * Holds the "/Settings/ManualHubs" entries as a vector split and joined at commas. read and write
 * go through Application's setting calls; add and remove change only the vector, so nothing
 * reaches the configuration until write().
 */
#include "app/ServerList.h"

#include <algorithm>

#include "app/Application.h"
#include "app/CommaSplit.h"

ServerList ServerList::parse(const wxString& text)
{
    ServerList parsed;
    parsed.list = splitAtCommas(text);
    return parsed;
}

ServerList ServerList::read(Application& application)
{
    return parse(application.readSetting(settings::manualHubs));
}

bool ServerList::write(Application& application) const
{
    return application.writeSetting(settings::manualHubs, text());
}

bool ServerList::contains(const wxString& entry) const
{
    return std::find(list.begin(), list.end(), entry) != list.end();
}

bool ServerList::isFull() const
{
    // Greater-or-equal, so a list read with more than kMaxEntries entries still counts as full.
    return list.size() >= kMaxEntries;
}

bool ServerList::containsMatch(const std::function<bool(const wxString&)>& same) const
{
    return std::any_of(list.begin(), list.end(), same);
}

void ServerList::add(const wxString& entry)
{
    list.push_back(entry);
}

bool ServerList::remove(const wxString& entry)
{
    return removeMatches([&entry](const wxString& candidate) { return candidate == entry; });
}

bool ServerList::removeMatches(const std::function<bool(const wxString&)>& same)
{
    // Checked first, so a call with no match keeps the empty entries too.
    if (!containsMatch(same))
        return false;
    std::vector<wxString> kept;
    for (const wxString& entry : list) {
        if (!entry.empty() && !same(entry))
            kept.push_back(entry);
    }
    list = std::move(kept);
    return true;
}

wxString ServerList::text() const
{
    wxString joined;
    for (size_t i = 0; i < list.size(); ++i)
        joined += i == 0 ? list[i] : "," + list[i];
    return joined;
}

wxString ServerList::serverEntry(const wxString& host, std::int32_t port)
{
    // The whole entry is lower-cased, so host "Host" and port 80 give "host:80", which contains
    // and remove then match exactly.
    return wxString::Format("%s:%d", host, port).Lower();
}

ServerList::HostPort ServerList::splitAtLastColon(const wxString& entry)
{
    // For "[::1]:3240" the last colon gives host "[::1]" and port "3240"; for "host:" the port is
    // empty while hasPort is true.
    const size_t colon = entry.rfind(':');
    if (colon == wxString::npos)
        return {entry, wxString(), false};
    return {entry.substr(0, colon), entry.substr(colon + 1), true};
}
