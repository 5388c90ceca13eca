/*
 * Converts between a device and its text address. A connection whose host name the locale can
 * encode gives "<host>.<address>", any other gives one number. Parsing reads a text without a dot
 * as that number; otherwise it looks up the connection by the host name before the last dot.
 */
#include "ipc/DeviceAddressText.h"

#include <limits>

#include "ipc/ControlHost.h"

namespace {

// Host names longer than this are cut in the device address text.
constexpr std::size_t kMaxHostNameBytes = 255;

// The host name as the process's locale encodes it, at most kMaxHostNameBytes bytes and
// never ending inside a character; empty when the locale cannot encode it.
wxString addressHostName(const wxString& hostname)
{
    // The buffer is empty both for an empty host name and for one the locale cannot encode, so
    // either case falls back to the number form.
    const wxCharBuffer encoded = hostname.mb_str(wxConvLibc);
    if (encoded.length() == 0)
        return {};
    if (encoded.length() <= kMaxHostNameBytes)
        return hostname;
    // A cut at a fixed byte count can split a multibyte character, whose prefix then decodes to
    // nothing. One byte at a time is dropped until it decodes: if byte 255 starts a two-byte
    // character, 255 fails and 254 is kept.
    for (std::size_t length = kMaxHostNameBytes; length > 0; --length) {
        const wxString cut(encoded.data(), wxConvLibc, length);
        if (!cut.empty())
            return cut;
    }
    return {};
}

std::uint64_t numberOf(DeviceId device)
{
    // For example, connection 3 with address 7 gives 3 × 2^32 + 7 = 12884901895.
    return std::uint64_t{device.connectionId} << 32 | device.address;
}

DeviceId deviceOfNumber(std::uint64_t number)
{
    return {static_cast<std::uint16_t>(number >> 32), static_cast<std::uint32_t>(number)};
}

// Only digits, and no more than 64 bits.
std::optional<std::uint64_t> parseWholeNumber(const wxString& text)
{
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (wxUniChar c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const std::uint64_t digit = c.GetValue() - '0';
        // Rejects before multiplying when value × 10 + digit would pass the 64-bit maximum, so the
        // loop itself never overflows.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::uint16_t> connectionOfHostName(const wxString& hostName, ControlHost& host)
{
    std::optional<std::uint16_t> connectionId;
    host.readRecords([&](const ConnectionStates& records) {
        for (const auto& entry : records) {
            const ConnectionEvent* connection = entry.second ? entry.second->lastEvent.get() : nullptr;
            // The length test is only a quick filter; the return leaves the reader lambda at the
            // first match, not the whole function.
            if (connection != nullptr && connection->hostname.length() == hostName.length()
                && connection->hostname.IsSameAs(hostName, false)) {
                connectionId = connection->connectionId;
                return;
            }
        }
    });
    return connectionId;
}

} // namespace

wxString deviceAddressText(const ConnectionEvent& connection, std::uint32_t address)
{
    const wxString hostName = addressHostName(connection.hostname);
    if (!hostName.empty())
        return wxString::Format("%s.%u", hostName, address);
    return wxString::Format("%llu", static_cast<unsigned long long>(numberOf({connection.connectionId, address})));
}

std::optional<DeviceId> parseDeviceAddress(const wxString& text, ControlHost& host)
{
    // Splitting at the last dot lets host names hold dots: "a.b.c.5" gives host "a.b.c" and
    // address 5.
    const size_t lastDot = text.rfind('.');
    if (lastDot == wxString::npos) {
        const std::optional<std::uint64_t> number = parseWholeNumber(text);
        return number ? std::optional(deviceOfNumber(*number)) : std::nullopt;
    }
    const std::optional<std::uint64_t> address = parseWholeNumber(text.substr(lastDot + 1));
    if (!address)
        return std::nullopt;
    const std::optional<std::uint16_t> connectionId = connectionOfHostName(text.substr(0, lastDot), host);
    if (!connectionId)
        return std::nullopt;
    return DeviceId{*connectionId, static_cast<std::uint32_t>(*address)};
}
