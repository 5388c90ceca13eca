#pragma once
// The texts that the set-up hands to the start-up and the gadget (the reason of a failure,
// the found controller's names) are at most 255 bytes long.

#include <string>
#include <string_view>

inline constexpr std::size_t kSetupTextMaxBytes = 255;

// `text` cut to at most kSetupTextMaxBytes, without splitting a UTF-8 sequence at the cut.
std::string setupText(std::string_view text);
