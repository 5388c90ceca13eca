#pragma once
// What a server says about itself: in its hello, and again in each configuration change.
// The connection keeps one ServerInfo and hands it on whole in its connection events; the
// configuration change carries the server's new name and rendezvous access.

#include <array>
#include <cstdint>
#include <wx/string.h>

#include "app/RendezvousIdentity.h"

// The server's rendezvous access as the server announces it: whether it offers it, whether
// it is switched on, and the server's rendezvous identity and pin. The two fields keep the
// names that the event payloads and the client-state document give them.
struct TuvoriAccess {
    bool tuvoriAvailable = false;
    bool tuvoriEnabled = false;
    RendezvousId tuvoriId{};
    RendezvousPin tuvoriPin{};
    std::uint8_t tuvoriAuthorized = 0;

    RendezvousIdentity tuvoriIdentity() const { return {tuvoriId, tuvoriPin}; }
};

struct ServerInfo : TuvoriAccess {
    wxString serverName;
    wxString serverSerial;
    wxString hostname;
    wxString interfaceName;
    std::uint8_t serverMajor = 0;
    std::uint8_t serverMinor = 0;
    std::uint8_t serverRevision = 0;
    bool remoteAdmin = false;
    std::array<std::uint8_t, 16> uuid{};
    bool uaspSupported = false;
};
