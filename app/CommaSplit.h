#pragma once
// The comma form shared by control requests and the configured server list: the text splits
// at every comma; an empty part between two commas counts, none follows a final comma, and
// the empty text has no parts.

#include <vector>
#include <wx/string.h>

std::vector<wxString> splitAtCommas(const wxString& text);
