/*
 * Encodes each byte high nibble first, so bytes 0x0a and 0xff become "0aff"; zero length gives an
 * empty string.
 */
#include "usbfs/HexText.h"

namespace usbfs {

std::string hexText(const std::uint8_t* data, std::size_t length)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        text += kDigits[data[i] >> 4];
        text += kDigits[data[i] & 0x0f];
    }
    return text;
}

}  // namespace usbfs
