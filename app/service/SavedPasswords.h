#pragma once
// The device passwords that the client keeps in "/General/PresavedPasswords" and sends again
// when a server asks for a device's password: a list of device key and password pairs, in
// the order they were saved, joined by ",". Passwords are stored in the protected form;
// a clear-text password of an older list is read as it is and protected at the next write.

#include <functional>
#include <vector>
#include <wx/string.h>

#include "app/LogRateLimit.h"
#include "app/service/PasswordProtection.h"

class Application;

class SavedPasswords {
public:
    // `keyFilePath` tells where the protection key lives (see PasswordProtection).
    SavedPasswords(Application& application, std::function<wxString()> keyFilePath);

    // The password of the first entry for `deviceKey`; "" when there is none or it cannot
    // be read.
    wxString find(const wxString& deviceKey);
    // Appends the entry unless the list holds this key with this password already. A key
    // or password containing "," cannot be stored and is refused.
    void add(const wxString& deviceKey, const wxString& password);
    // Removes the first entry for `deviceKey`; false when there is none.
    bool removeFirst(const wxString& deviceKey);
    // Forgets every saved password.
    void clear();

private:
    struct Entry {
        wxString deviceKey;
        wxString stored; // the protected form, or clear text from an older list
    };

    std::vector<Entry> load();
    void store(std::vector<Entry>& entries);
    wxString passwordOf(const Entry& entry);

    Application& application;
    PasswordProtection protection;
    LogRateLimit refusedPasswords{"Device passwords not saved", wxLOG_Warning};
};
