/*
 * Finds the first USB device controller entry in a sysfs class directory and reads the driver name
 * out of a controller's uevent text. The listing object closes the directory on every return path.
 * The directory check follows links and reports errors as false instead of throwing.
 */
#include "qngadget/setup/ControllerDirectory.h"

#include <dirent.h>

#include <filesystem>

namespace {

class DirectoryListing {
public:
    // A failed opendir leaves dir null, which the caller checks before reading.
    explicit DirectoryListing(const std::string& path) : dir(opendir(path.c_str())) {}
    ~DirectoryListing()
    {
        if (dir != nullptr)
            closedir(dir);
    }
    DirectoryListing(const DirectoryListing&) = delete;
    DirectoryListing& operator=(const DirectoryListing&) = delete;

    DIR* const dir;
};

// Controllers appear as links into the device tree; the check follows them.
bool isDirectory(const std::string& path)
{
    std::error_code error;
    // The error_code overload makes a broken link or an unreadable entry count as not a directory.
    return std::filesystem::is_directory(path, error);
}

} // namespace

std::optional<std::string> firstControllerEntry(const std::string& directory)
{
    const DirectoryListing listing(directory);
    if (listing.dir == nullptr)
        return std::nullopt;
    while (const dirent* entry = readdir(listing.dir)) {
        const std::string name = entry->d_name;
        // Skips ".", ".." and other names beginning with a dot.
        if (name[0] != '.' && isDirectory(directory + "/" + name))
            return name;
    }
    // An empty name means the directory opened but held no controller, which differs from nullopt
    // for an unopenable directory.
    return std::string();
}

std::string driverNameFromUevent(const std::string& uevent)
{
    constexpr const char* kWhiteSpace = " \t\n\r\f\v";
    const std::size_t first = uevent.find_first_not_of(kWhiteSpace);
    if (first == std::string::npos)
        return {};
    // For "USB_UDC_NAME=dummy_udc\nUSB_UDC_DRIVER=x\n", the '=' is at 12 and the value starts at
    // 13. The next '\n' is at 22, so the result is the 9 bytes "dummy_udc".
    const std::string trimmed = uevent.substr(first, uevent.find_last_not_of(kWhiteSpace) - first + 1);
    const std::size_t separator = trimmed.find('=');
    if (separator == std::string::npos)
        return {};
    // A controller with a gadget bound has a second line (USB_UDC_DRIVER=...); the name is
    // the first line's value.
    const std::size_t valueStart = separator + 1;
    const std::size_t next = trimmed.find_first_of("=\n", valueStart);
    return trimmed.substr(valueStart, next == std::string::npos ? std::string::npos : next - valueStart);
}
