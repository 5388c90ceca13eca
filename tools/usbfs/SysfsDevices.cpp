/*
 * Locates USB devices by scanning the per-device directories sysfs lists and reading their
 * attribute files. findDevice walks the entries in sorted name order, keeps the first whose
 * hexadecimal idVendor and idProduct match and whose decimal busnum and devnum can be read, and
 * builds its /dev/bus/usb node path from those two numbers. poll repeats a check every 100 ms
 * until the check yields something or the deadline passes. Both public functions are thin poll
 * wrappers around one such check.
 */
#include "usbfs/SysfsDevices.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

namespace usbfs {

namespace {

constexpr std::chrono::milliseconds kPollInterval{100};

// Checks `found` until it gives a value or `wait` has passed, at least once.
template <typename Check>
auto poll(std::chrono::seconds wait, Check found)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // The check runs before the deadline test, so a wait of zero seconds still looks once, and
        // the last result is returned even when empty.
        auto result = found();
        if (result || std::chrono::steady_clock::now() >= deadline)
            return result;
        std::this_thread::sleep_for(kPollInterval);
    }
}

// A sysfs attribute holding one number; none when the file is missing or holds something else.
std::optional<unsigned> numberAttribute(const std::filesystem::path& file, int base)
{
    std::ifstream in(file);
    std::string text;
    // Reads the first whitespace-separated token, which drops the trailing newline sysfs
    // attributes carry.
    if (!(in >> text))
        return std::nullopt;
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The whole token must parse: "1a2b" in base 16 gives 6699, while "12x" or an empty token
    // gives none.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::vector<std::string> entryNames(const std::filesystem::path& devices)
{
    std::vector<std::string> names;
    std::error_code error;
    // The error_code overload makes a missing or unreadable directory yield no names instead of
    // throwing.
    for (const auto& entry : std::filesystem::directory_iterator(devices, error))
        names.push_back(entry.path().filename().string());
    // Directory order is unspecified, so sorting makes "the first match" the same on every run.
    std::sort(names.begin(), names.end());
    return names;
}

bool hasIds(const std::filesystem::path& device, std::uint16_t vendor, std::uint16_t product)
{
    // A missing or unparsable attribute compares unequal to any id, so entries without ids, such
    // as interface directories, never match.
    return numberAttribute(device / "idVendor", 16) == vendor && numberAttribute(device / "idProduct", 16) == product;
}

std::optional<std::string> nodePath(const std::filesystem::path& device)
{
    const auto bus = numberAttribute(device / "busnum", 10);
    const auto address = numberAttribute(device / "devnum", 10);
    if (!bus || !address)
        return std::nullopt;
    char path[64];
    // Bus 1, address 2 becomes /dev/bus/usb/001/002.
    std::snprintf(path, sizeof path, "/dev/bus/usb/%03u/%03u", *bus, *address);
    return path;
}

std::optional<UsbDeviceLocation> findDevice(const std::filesystem::path& devices, std::uint16_t vendor,
                                            std::uint16_t product)
{
    for (const std::string& name : entryNames(devices)) {
        if (!hasIds(devices / name, vendor, product))
            continue;
        // A matching entry whose bus or address cannot be read is skipped and the search goes on
        // to the next name.
        if (const auto node = nodePath(devices / name))
            return UsbDeviceLocation{name, *node};
    }
    return std::nullopt;
}

}  // namespace

std::optional<UsbDeviceLocation> waitForDevice(const std::filesystem::path& devices, std::uint16_t vendor,
                                               std::uint16_t product, std::chrono::seconds wait)
{
    return poll(wait, [&] { return findDevice(devices, vendor, product); });
}

bool waitUntilGone(const std::filesystem::path& devices, const std::string& name, std::chrono::seconds wait)
{
    return poll(wait, [&] {
        // Only "not found" counts: an entry that cannot be looked at is still there.
        std::error_code error;
        // status with an error_code does not throw, and any error other than not_found counts as
        // the entry still being present.
        return std::filesystem::status(devices / name, error).type() == std::filesystem::file_type::not_found;
    });
}

}  // namespace usbfs
