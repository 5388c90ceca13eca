/*
 * Cuts the text at each comma found after the previous part's end, taking the rest after the last
 * comma as the final part.
 */
#include "app/CommaSplit.h"

std::vector<wxString> splitAtCommas(const wxString& text)
{
    std::vector<wxString> parts;
    size_t start = 0;
    // For "a," the loop stops at the length, so no empty part follows; ",a" gives "" and "a".
    while (start < text.length()) {
        const size_t comma = text.find(',', start);
        if (comma == wxString::npos) {
            parts.push_back(text.substr(start));
            break;
        }
        parts.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return parts;
}
