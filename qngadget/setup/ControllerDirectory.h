#pragma once
// The USB device controllers as the kernel lists them, one entry per controller in a class
// directory ("/sys/class/udc"), each with a uevent file that names the controller's driver.

#include <optional>
#include <string>

// The name of the first entry of `directory`, in listing order, that is a directory or links
// to one; names beginning with a dot do not count. Empty when there is no such entry; no
// value when the directory cannot be opened.
std::optional<std::string> firstControllerEntry(const std::string& directory);

// The driver name in the text of a controller's uevent file ("USB_UDC_NAME=dummy_udc"): with
// white space trimmed at both ends, the text after the first "=" up to the next one, the end
// of its line or the end. Empty when there is no "=".
std::string driverNameFromUevent(const std::string& uevent);
