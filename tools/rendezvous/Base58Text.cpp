/*
 * Decodes Base58 text one digit at a time, multiplying a fixed-size big-endian buffer by 58 and
 * adding the digit's index in the alphabet.
 */
#include "Base58Text.h"

#include <string_view>

namespace rendezvous_tool {

namespace {

constexpr std::string_view alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

} // namespace

std::optional<std::vector<std::uint8_t>> decodeBase58(const std::string& text, std::size_t size)
{
    std::vector<std::uint8_t> bytes(size, 0); // big-endian
    for (const char digit : text) {
        const auto value = alphabet.find(digit);
        if (value == std::string_view::npos)
            return std::nullopt;
        unsigned carry = static_cast<unsigned>(value);
        for (auto byte = bytes.rbegin(); byte != bytes.rend(); ++byte) {
            // Example: bytes {0, 1} and digit '2' (index 1) give a low byte of 1*58+1 = 59 with
            // carry 0, so the result is {0, 59}; a carry left past the top byte means the value
            // does not fit.
            carry += *byte * 58u;
            *byte = static_cast<std::uint8_t>(carry);
            carry >>= 8;
        }
        if (carry != 0)
            return std::nullopt;
    }
    return bytes;
}

} // namespace rendezvous_tool
