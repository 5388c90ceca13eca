#pragma once
// The client-state document: everything the client knows about its servers and their
// devices as one XML text, built anew for every request from the connection records.

#include <wx/string.h>

#include "app/ConnectionState.h"
#include "app/PinDisplay.h"

class Application;

// The printed document: "state" holding one "server" per record, each with its "connection"
// and one "device" per device that is not a hub. The caller holds the records' lock; the
// peer addresses come from `application` (the connection manager's lock is taken after the
// records' one) and the auto-use marks from its configuration. A hidden pin leaves each
// "tuvoriPin" empty.
wxString buildClientStateDocument(const ConnectionStates& records, Application& application,
                                  const ServerKeyBuilder& serverKey, PinDisplay pins);
