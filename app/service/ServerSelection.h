#pragma once
// Which server connections a "stop using all" text names: every one (empty text), the one
// with a rendezvous identity and pin ("identity-pin"), the one at a host and port
// ("host:port", the port after the last colon), or the ones at a host.

#include <cstdint>
#include <wx/string.h>

#include "app/EventPayloads.h"
#include "app/RendezvousIdentity.h"

class ServerSelection {
public:
    explicit ServerSelection(const wxString& text);

    bool selects(const ConnectionEvent& connection) const;

private:
    enum class Kind { everyConnection, rendezvous, hostAndPort, host, nothing };

    Kind kind = Kind::nothing;
    wxString host;
    std::int32_t port = 0;
    RendezvousIdentity tuvori;
};
