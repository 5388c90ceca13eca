/*
 * Finds the virtual USB host controller port of a device from a kernel event header. The header is
 * split at "/" so that each path element keeps its position. The element at kPlatformDeviceToken
 * names the status file to read, and the element at kBusIdToken is the bus id to look for. The
 * second field of the first status line holding that bus id is taken as the port and returned plus
 * 1.
 */
#include "app/VhciPortStatus.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace {

// Split at "/" keeping empty elements: "add@", "devices", "platform", "vhci_hcd.0", "usb1", "1-1", ...
constexpr std::size_t kPlatformDeviceToken = 3;
constexpr std::size_t kBusIdToken = 5;

// Each separator ends one token, and what follows the last one is the final token, so "a//b" gives
// "a", "", "b" and a trailing "/" gives an empty last token.
std::vector<std::string_view> splitKeepingEmpty(std::string_view text, char separator)
{
    std::vector<std::string_view> tokens;
    for (;;) {
        const auto end = text.find(separator);
        // When no separator is left, end is npos, substr takes the rest, and that last piece is
        // pushed before returning.
        tokens.push_back(text.substr(0, end));
        if (end == std::string_view::npos)
            return tokens;
        text.remove_prefix(end + 1);
    }
}

// Splits at runs of blanks and tabs, so no field is empty; the last field runs to the line's end
// because end is npos there.
std::vector<std::string> fieldsOf(const std::string& line)
{
    std::vector<std::string> fields;
    std::size_t position = 0;
    while ((position = line.find_first_not_of(" \t", position)) != std::string::npos) {
        const auto end = line.find_first_of(" \t", position);
        fields.push_back(line.substr(position, end - position));
        position = end;
    }
    return fields;
}

} // namespace

std::uint8_t readVhciPortStatus(std::string_view eventHeader, const std::string& sysfsRoot)
{
    const auto tokens = splitKeepingEmpty(eventHeader, '/');
    // Fewer than six tokens means there is no bus id element.
    if (tokens.size() <= kBusIdToken)
        return 0;
    const std::string busId(tokens[kBusIdToken]);
    // A file that cannot be opened fails the first getline, so the loop is skipped and 0 is
    // returned.
    std::ifstream status(sysfsRoot + "/devices/platform/" + std::string(tokens[kPlatformDeviceToken]) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        const auto fields = fieldsOf(line);
        // A whole field: bus id 1-1 is not the 1-10 of another port.
        if (std::find(fields.begin(), fields.end(), busId) == fields.end())
            continue;
        // The first line holding the bus id decides the result; a line with no second field gives
        // 0 without looking further.
        if (fields.size() < 2)
            return 0;
        const long port = std::strtol(fields[1].c_str(), nullptr, 10);
        // A port field "0" gives 1, so 0 stays free for "not found"; a field that is not a number
        // parses as 0 and also gives 1.
        return static_cast<std::uint8_t>(static_cast<unsigned long>(port) + 1);
    }
    return 0;
}
