/*
 * Builds the server part of configuration keys and reads, writes and toggles "1"/"0" flags through
 * Application's configuration calls. buildServerKey passes the chosen server text, and the
 * interface name, through sanitizeServerKeyPart before joining them, so the "|" separator is added
 * only after sanitizing.
 */
#include "app/ServerKey.h"

#include <iterator>

#include "app/Application.h"

namespace {

bool isControlCharacter(wxUniChar c)
{
    const auto code = c.GetValue();
    // C0 controls below 0x20, DEL, and the C1 range 0x80 to 0x9f.
    return code < 0x20 || code == 0x7f || (code >= 0x80 && code < 0xa0);
}

} // namespace

wxString sanitizeServerKeyPart(const wxString& text)
{
    wxString safe;
    safe.reserve(text.length());
    for (auto it = text.begin(); it != text.end(); ++it) {
        const wxUniChar c = *it;
        // A ".." pair becomes one "_" and the iterator skips its second dot, so "a...b" gives
        // "a_.b": the third dot is then seen alone.
        if (c == '.' && std::next(it) != text.end() && *std::next(it) == '.') {
            safe += '_';
            ++it;
        } else if (c == '/' || c == '\\' || isControlCharacter(c)) {
            safe += '_';
        } else {
            safe += c;
        }
    }
    return safe;
}

wxString buildServerKey(const wxString& serverName, const wxString& serverSerial,
                        const wxString& interfaceName, bool qualifyByName, bool qualifyByInterface)
{
    wxString key = sanitizeServerKeyPart(qualifyByName ? serverName : serverSerial);
    if (qualifyByInterface && !interfaceName.empty())
        key += "|" + sanitizeServerKeyPart(interfaceName);
    return key;
}

bool flagIsOn(Application& application, const wxString& key)
{
    wxString stored;
    // An absent key fails the lookup, so it reads as off, like any value but "1".
    return application.configLookupString(key, stored) && stored == "1";
}

void setFlag(Application& application, const wxString& key, bool on)
{
    application.configWriteString(key, on ? "1" : "0");
}

bool toggleConfigFlag(Application& application, const wxString& key)
{
    const bool on = !flagIsOn(application, key);
    setFlag(application, key, on);
    return on;
}
