/*
 * Converts between bytes and Base58 text with long arithmetic. Encoding keeps the base-58 digits
 * least significant first, multiplying them by 256 and adding each input byte. Decoding keeps a
 * big-endian buffer the size of `out`, multiplying it by 58 and adding each digit. Leading zero
 * bytes map to leading alphabet[0] characters.
 */
#include "app/Base58.h"

#include <algorithm>
#include <vector>

namespace {

constexpr std::string_view alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

int digitValue(char c)
{
    // A character's position in the alphabet is its digit value; characters outside the alphabet
    // give -1.
    const size_t position = alphabet.find(c);
    return position == std::string_view::npos ? -1 : static_cast<int>(position);
}

} // namespace

std::string base58Encode(std::span<const std::uint8_t> bytes)
{
    const size_t zeros = std::find_if(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; })
                         - bytes.begin();
    // Base-58 digits of the value, least significant first; 138/100 > log(256)/log(58).
    std::vector<std::uint8_t> digits;
    // For 32 significant bytes this reserves 32*138/100+1 = 45 digits.
    digits.reserve((bytes.size() - zeros) * 138 / 100 + 1);
    for (size_t i = zeros; i < bytes.size(); ++i) {
        unsigned carry = bytes[i];
        for (auto& digit : digits) {
            // Example: for bytes {1, 0}, the first byte gives digits [1]; the second computes 1<<8
            // = 256 = 4*58 + 24, which leaves digits [24, 4].
            carry += static_cast<unsigned>(digit) << 8;
            digit = static_cast<std::uint8_t>(carry % 58);
            carry /= 58;
        }
        for (; carry != 0; carry /= 58)
            digits.push_back(static_cast<std::uint8_t>(carry % 58));
    }
    // All-zero input gives only leading characters, and empty input gives the empty string.
    std::string text(zeros, alphabet[0]);
    for (auto it = digits.rbegin(); it != digits.rend(); ++it)
        text += alphabet[*it];
    return text;
}

bool base58Decode(std::string_view text, std::span<std::uint8_t> out)
{
    // Big-endian, the same size as out; any carry out of the top byte means it does not fit.
    std::vector<std::uint8_t> value(out.size(), 0);
    for (char c : text) {
        const int digit = digitValue(c);
        if (digit < 0)
            return false;
        unsigned carry = static_cast<unsigned>(digit);
        for (auto it = value.rbegin(); it != value.rend(); ++it) {
            // Example: decoding digits 4 and then 24 into two bytes gives [0, 4], then 4*58 + 24 =
            // 256, which leaves [1, 0].
            carry += static_cast<unsigned>(*it) * 58;
            *it = static_cast<std::uint8_t>(carry & 0xff);
            carry >>= 8;
        }
        // The early return comes before the copy, so `out` is left unchanged.
        if (carry != 0)
            return false;
    }
    std::copy(value.begin(), value.end(), out.begin());
    return true;
}
