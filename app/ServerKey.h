#pragma once
// Configuration key parts that name a server, and the flag form of the "/AutoShare" keys: a
// flag is on when its key holds "1"; any other value, or none, is off.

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

bool flagIsOn(Application& application, const wxString& key);
// Stores "1" or "0".
void setFlag(Application& application, const wxString& key, bool on);
// Switches the flag (an absent key is off, so it becomes on); true when it is on now.
bool toggleConfigFlag(Application& application, const wxString& key);
