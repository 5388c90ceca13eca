/*
 * Parses server addresses as users type them. The last colon splits off a port only when it
 * follows a "]" or is the only colon, so a bare IPv6 address stays whole as the host. readPort
 * reads a leading decimal number limited to 1..65535. The file also strips IPv6 brackets and
 * checks the length and punctuation of a rendezvous address.
 */
#include "app/AddressText.h"

#include <cwctype>

namespace {

constexpr long highestPort = 65535;

bool isDecimalDigit(wxUniChar c)
{
    return c >= '0' && c <= '9';
}

// A decimal number at the start of the text, after blanks and an optional sign; what follows
// it is ignored. No digits means the default port.
bool readPort(const wxString& text, std::int32_t& port)
{
    auto it = text.begin();
    while (it != text.end() && std::iswspace(static_cast<wint_t>((*it).GetValue())))
        ++it;
    bool negative = false;
    if (it != text.end() && (*it == '+' || *it == '-')) {
        negative = *it == '-';
        ++it;
    }
    // A port text such as "" (from "host:") or "abc" gives the default port.
    if (it == text.end() || !isDecimalDigit(*it)) {
        port = defaultServerPort;
        return true;
    }
    long value = 0;
    for (; it != text.end() && isDecimalDigit(*it); ++it) {
        value = value * 10 + ((*it).GetValue() - '0');
        // Checking inside the loop stops overflow on long digit strings; "99999" fails once the
        // value reaches 99999.
        if (value > highestPort)
            return false;
    }
    // "-5" and "0" are refused, and so is "-0".
    if (negative || value < 1)
        return false;
    port = static_cast<std::int32_t>(value);
    return true;
}

} // namespace

bool parseServerAddress(const wxString& text, wxString& host, std::int32_t& port)
{
    const wxString address = wxString(text).Trim(true).Trim(false);
    const size_t closingBracket = address.find(']');
    const size_t lastColon = address.rfind(':');
    bool hasPort = false;
    // "[::1]:80" has a colon after the bracket, so it has a port; in "::1" the first colon is not
    // the last, so there is no port; "host:80" has a port.
    if (closingBracket != wxString::npos)
        hasPort = lastColon != wxString::npos && lastColon > closingBracket;
    else
        hasPort = lastColon != wxString::npos && address.find(':') == lastColon;

    const wxString hostText = hasPort ? address.substr(0, lastColon) : address;
    std::int32_t portValue = defaultServerPort;
    if (hasPort && !readPort(address.substr(lastColon + 1), portValue))
        return false;
    // "[]" and ":80" leave an empty host and are refused; host and port are written only after
    // every check passes.
    if (hostWithoutBrackets(hostText).empty())
        return false;
    host = hostText;
    port = portValue;
    return true;
}

wxString hostWithoutBrackets(const wxString& host)
{
    if (host.length() >= 2 && host.StartsWith("[") && host.EndsWith("]"))
        return host.substr(1, host.length() - 2);
    return host;
}

bool isTuvoriAddress(const wxString& text)
{
    const size_t length = text.length();
    // Only the length and the counts of ":", "." and "-" are checked; the characters are not
    // checked against the Base58 alphabet.
    return length >= 21 && length <= 29 && text.Find(':') == wxNOT_FOUND && text.Find('.') == wxNOT_FOUND
        && text.Freq('-') == 1;
}
