#pragma once
// The device passwords that the client keeps in "/General/PresavedPasswords" and sends again
// when a server asks for a device's password: a list of device key and password pairs, in
// the order they were saved, joined by ",". Passwords are stored in the protected form;
// a clear-text password of an older list is read as it is and protected at the next write.
//
// A device key names a server by what the server says of itself (its serial, by default),
// which any server can claim. So each password also belongs to the configured entry that it
// was saved for, and is given only to a connection dialled for that entry, or to one whose
// TLS certificate verified. "/General/PresavedPasswordEntries" keeps these entries: a list
// of device key and entry pairs, one pair per saved password, in the same order. An empty
// entry marks a password given on a connection that no configured entry dialled (a server
// that dialled in, or one found by multicast DNS): only a connection whose certificate
// verified gets it. A password without its pair (in an older list, or beside a pair that
// names another device) belongs to no entry yet and goes to the first configured entry that
// asks for it; such a password is written beside an empty key and an empty entry.

#include <functional>
#include <optional>
#include <vector>
#include <wx/string.h>

#include "app/LogRateLimit.h"
#include "app/service/PasswordProtection.h"

class Application;
class ConnectionEvent;

class SavedPasswords {
public:
    // The connection that asks for a device's saved password, or on which a password for it
    // was given.
    struct Peer {
        wxString deviceKey;       // the server key, ".", the device address; "" for no server key
        wxString configuredEntry; // the entry it was dialled for; "" for an announced server
        bool certificateVerified = false;

        // The peer of the device with `deviceKey` on `connection`.
        static Peer of(const ConnectionEvent& connection, const wxString& deviceKey);
    };

    // `keyFilePath` tells where the protection key lives (see PasswordProtection).
    SavedPasswords(Application& application, std::function<wxString()> keyFilePath);

    // The password of the first entry for the peer's device that may go to the peer; "" when
    // there is none or it cannot be read. A password that belongs to no entry yet becomes the
    // peer's entry's.
    wxString find(const Peer& peer);
    // Saves the password given on the peer for its device, unless it is saved for the peer
    // already. A key or password containing "," cannot be stored and is refused.
    void add(const Peer& peer, const wxString& password);
    // Removes the entry that `find` gives the peer; false when there is none.
    bool removeFirst(const Peer& peer);
    // Forgets every saved password.
    void clear();

private:
    struct Entry {
        wxString deviceKey;
        wxString stored; // the protected form, or clear text from an older list
        // "" for none (certificates only); nothing while the password belongs to no entry.
        std::optional<wxString> configuredEntry;
    };

    std::vector<Entry> load();
    void store(std::vector<Entry>& entries);
    wxString passwordOf(const Entry& entry);
    // The first entry that may go to the peer.
    std::vector<Entry>::iterator firstFor(std::vector<Entry>& entries, const Peer& peer);

    Application& application;
    PasswordProtection protection;
    LogRateLimit refusedPasswords{"Device passwords not saved", wxLOG_Warning};
};
