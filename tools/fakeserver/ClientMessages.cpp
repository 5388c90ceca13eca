/*
 * Pulls the fields out of the two client messages the server reads, the login and the time answer,
 * from a Message. Each parser first checks that the message is well-formed and has the exact type
 * and payload length, and returns none otherwise, so callers never see a half-read message.
 */
#include "fakeserver/ClientMessages.h"

#include <algorithm>

namespace fakeserver {

namespace {

// The NUL-terminated text of a field; none when the field holds no NUL.
std::optional<std::string> terminatedText(std::span<const std::uint8_t> field)
{
    // A field of all non-zero bytes has no terminator and yields none rather than running into the
    // next field.
    const auto end = std::ranges::find(field, std::uint8_t{0});
    if (end == field.end())
        return std::nullopt;
    return std::string(field.begin(), end);
}

bool isWellFormed(const Message& message, std::uint8_t type, std::size_t payloadLength)
{
    return message.wellFormed() && message.type() == type && message.payloadLength() == payloadLength;
}

}  // namespace

std::optional<LoginInfo> parseLogin(const Message& message)
{
    if (!isWellFormed(message, kClientLogin, kLoginPayloadLength))
        return std::nullopt;
    const auto payload = message.payload();
    // The login payload is 132 bytes: name at 0..63, host at 64..127, then the three version bytes
    // at 128..130 and the fixed byte at 131.
    auto clientName = terminatedText(payload.subspan(0, kLoginTextFieldSize));
    auto hostName = terminatedText(payload.subspan(kLoginTextFieldSize, kLoginTextFieldSize));
    if (!clientName || !hostName)
        return std::nullopt;
    LoginInfo login{std::move(*clientName), std::move(*hostName)};
    // The length check above guarantees all 132 bytes exist, so these fixed offsets stay inside
    // the payload.
    std::copy_n(payload.begin() + 2 * kLoginTextFieldSize, login.version.size(), login.version.begin());
    login.fixedByte = payload[kLoginPayloadLength - 1];
    return login;
}

std::optional<std::uint32_t> parseTimeAnswer(const Message& message)
{
    if (!isWellFormed(message, kTimeAnswer, kTimeAnswerPayloadLength))
        return std::nullopt;
    return readU32(message.payload(), 0);
}

}  // namespace fakeserver
