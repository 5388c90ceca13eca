#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace usbfs {

// Bytes as lower-case hex, two digits a byte, for output that scripts compare.
std::string hexText(const std::uint8_t* data, std::size_t length);

}  // namespace usbfs
