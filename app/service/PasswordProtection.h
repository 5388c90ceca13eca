#pragma once
// The protected form in which saved device passwords are stored: AES-256-GCM under a random
// key that lives in a file of its own (mode 0600, never followed through a symbolic link),
// bound to the entry it belongs to, written as a marker and Base64.

#include <functional>
#include <optional>
#include <wx/string.h>

class PasswordProtection {
public:
    // `keyFilePath` tells where the key file is; it is asked at every use, since the
    // configuration file is chosen after start-up has begun. An empty path means no key.
    explicit PasswordProtection(std::function<wxString()> keyFilePath);

    // True when `stored` has the protected form's marker; anything else is clear text.
    static bool isProtected(const wxString& stored);

    // The protected form of `password` for the entry named `context`; the key file is
    // created when there is none. Nothing (and an error logged) when no key can be had.
    std::optional<wxString> protect(const wxString& password, const wxString& context);

    // The password of a protected form made for `context`; nothing when there is no key or
    // the form was not made with it for that entry.
    std::optional<wxString> reveal(const wxString& stored, const wxString& context);

private:
    std::function<wxString()> keyFilePath;
};
