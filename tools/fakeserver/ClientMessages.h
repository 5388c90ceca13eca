#pragma once

#include "fakeserver/Message.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace fakeserver {

inline constexpr std::size_t kLoginPayloadLength = 132;
inline constexpr std::size_t kLoginTextFieldSize = 64;
inline constexpr std::size_t kTimeAnswerPayloadLength = 4;

// What the client tells about itself when it logs in.
struct LoginInfo {
    std::string clientName;
    std::string hostName;
    std::array<std::uint8_t, 3> version{};
    std::uint8_t fixedByte = 0;
};

// The login's fields; none unless it is a well-formed login of the right length whose texts
// each end with a NUL inside their field.
std::optional<LoginInfo> parseLogin(const Message& message);

// The client's clock (seconds since 1970 UTC) from a time answer; none unless it is a
// well-formed time answer of the right length.
std::optional<std::uint32_t> parseTimeAnswer(const Message& message);

}  // namespace fakeserver
