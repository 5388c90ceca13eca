#pragma once
// Base58 with the Bitcoin alphabet, the text form of rendezvous identities and pins.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Every leading zero byte becomes a leading "1".
std::string base58Encode(std::span<const std::uint8_t> bytes);

// Decodes into all of `out`, right-aligned and zero-filled on the left. False (`out` unchanged)
// when a character is outside the alphabet or the value does not fit in out.size() bytes.
// Leading "1"s stand for zero bytes and never make a value too large.
bool base58Decode(std::string_view text, std::span<std::uint8_t> out);
