#pragma once
// Identities and pins as users write them: Base58 texts in the Bitcoin alphabet.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rendezvous_tool {

// The `size` bytes a text stands for, right-aligned (a small value has leading zero bytes);
// nothing when a character is no Base58 digit or the value does not fit.
std::optional<std::vector<std::uint8_t>> decodeBase58(const std::string& text, std::size_t size);

} // namespace rendezvous_tool
