#pragma once
// The process-wide memory of the password that last opened each client certificate's key,
// so that the user is asked once per certificate and process. Safe from any thread.

#include <string>
#include <wx/string.h>

namespace keyPasswordCache {

// The password stored for `path`, or "" for none.
std::string lookup(const wxString& path);
void store(const wxString& path, const std::string& password);

} // namespace keyPasswordCache
