/*
 * Keeps every configuration value as text in the values map. The read calls go through
 * configLookupString, parse that text and fall back to the caller's default when the key is
 * missing or the text does not parse. The connection texts come from the per-id maps a test fills.
 */
#include "support/MemoryApplication.h"

namespace testsupport {

namespace {

// Used by both connection-text lookups. find is used rather than operator[], so an unknown id
// gives an empty text without adding an entry.
wxString textIn(const std::map<std::uint16_t, wxString>& texts, std::uint16_t id)
{
    const auto found = texts.find(id);
    return found == texts.end() ? wxString() : found->second;
}

} // namespace

wxString MemoryApplication::valueOf(const wxString& key) const
{
    const auto found = values.find(key);
    return found == values.end() ? wxString() : found->second;
}

bool MemoryApplication::configWriteString(const wxString& key, const wxString& value)
{
    values[key] = value;
    return true;
}

bool MemoryApplication::configWriteBool(const wxString& key, bool value)
{
    values[key] = value ? "1" : "0";
    return true;
}

bool MemoryApplication::configWriteInt(const wxString& key, int value, bool)
{
    values[key] = wxString::Format("%d", value);
    return true;
}

bool MemoryApplication::configLookupString(const wxString& key, wxString& value)
{
    const auto found = values.find(key);
    if (found == values.end())
        return false;
    value = found->second;
    return true;
}

// The default is copied in first because configLookupString leaves value untouched when the key is
// absent.
wxString MemoryApplication::configReadString(const wxString& key, const wxString& defaultValue)
{
    wxString value = defaultValue;
    configLookupString(key, value);
    return value;
}

long MemoryApplication::configReadLong(const wxString& key, long defaultValue)
{
    wxString text;
    long value = 0;
    // A present key whose text is not a number, such as "abc", also gives the default.
    return configLookupString(key, text) && text.ToLong(&value) ? value : defaultValue;
}

int MemoryApplication::configReadInt(const wxString& key, int defaultValue)
{
    return static_cast<int>(configReadLong(key, defaultValue));
}

bool MemoryApplication::configReadBool(const wxString& key, bool defaultValue)
{
    wxString text;
    if (!configLookupString(key, text))
        return defaultValue;
    if (text.IsSameAs("true", false))
        return true;
    long number = 0;
    // Text like "2" counts as true. Text that is neither "true" nor a number, such as "yes", gives
    // the default.
    return text.ToLong(&number) ? number != 0 : defaultValue;
}

bool MemoryApplication::configDeleteEntry(const wxString& key)
{
    return values.erase(key) != 0;
}

bool MemoryApplication::configDeleteGroup(const wxString& group)
{
    const wxString prefix = group + "/";
    // Only keys that begin with the group and a slash are erased, so group "a" removes "a/b" but
    // neither "a" nor "ab/c". Returns true when at least one key went.
    return std::erase_if(values, [&](const auto& entry) { return entry.first.StartsWith(prefix); }) != 0;
}

wxString MemoryApplication::getConnectionIpAsString(std::uint16_t id)
{
    return textIn(peerAddresses, id);
}

wxString MemoryApplication::getSslPeerInfoString(std::uint16_t id)
{
    return textIn(peerCertificates, id);
}

} // namespace testsupport
