#pragma once
// Configuration key parts that name a server, and the flag helper of the "/AutoShare" keys.

#include <wx/string.h>

class Application;

// A server text made safe to stand inside a configuration key: "/", "\", control characters
// and ".." become "_", so a server cannot name another group or entry. Ordinary names are
// unchanged.
wxString sanitizeServerKeyPart(const wxString& text);

// The server part of the "/AutoShare/" and "/Events/" keys and of saved device passwords:
// the server name when qualifyByName, else its serial; then "|" and the interface name when
// qualifyByInterface and the interface name is not empty.
wxString buildServerKey(const wxString& serverName, const wxString& serverSerial,
                        const wxString& interfaceName, bool qualifyByName, bool qualifyByInterface);

// Stores "0" when the key holds "1", else "1" (an absent key included); returns the new value.
wxString toggleConfigFlag(Application& application, const wxString& key);
