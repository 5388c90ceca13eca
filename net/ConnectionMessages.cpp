/*
 * Builds the client's connection-level messages by writing each field at a fixed offset of a
 * freshly allocated payload, and reads the server's hello the same way. The hello reader checks
 * the payload length only for the fields past the remote administration byte; for the fields
 * before it, it relies on the catalogue's minimum payload, which the static assertion ties to that
 * byte's offset. composeClientName and shortHostName produce the texts that buildClientLogin
 * sends.
 */
#include "net/ConnectionMessages.h"

#include <string_view>

#include "app/ReceivedText.h"
#include "net/MessageCatalogue.h"

namespace {

// The login: two texts of 64 bytes (63 and a NUL at most), the client version, a fixed byte.
constexpr std::uint32_t kLoginPayload = 132;
// The payload adds up to 132: 64 + 64 bytes for the two texts, 3 for the version at 128..130, and
// 1 for the fixed byte at 131.
constexpr std::size_t kLoginClientNameOffset = 0;
constexpr std::size_t kLoginHostNameOffset = 64;
constexpr std::size_t kLoginTextLimit = 63;
constexpr std::size_t kLoginVersionOffset = 128;
constexpr std::size_t kLoginFixedByteOffset = 131;
constexpr std::uint8_t kClientVersion[] = {6, 0, 2};
constexpr std::uint8_t kLoginFixedByte = 6;

// The time answer: seconds since 1970.
constexpr std::uint32_t kTimeAnswerPayload = 4;
constexpr std::size_t kTimeAnswerSecondsOffset = 0;

// The debug level: the on byte, then the tag cut to its field (no NUL when it fills it).
constexpr std::size_t kDebugOnOffset = 0;
constexpr std::size_t kDebugTagOffset = 1;
constexpr std::size_t kDebugTagLength = 32;

// The hello. The fields from the remote administration byte on are read only when the
// payload holds them.
constexpr std::size_t kHelloVersionOffset = 0;
constexpr WireField kHelloServerName{1, 128};
constexpr WireField kHelloSerial{129, 37};
constexpr std::size_t kHelloUuidOffset = 168;
constexpr std::size_t kHelloMajorOffset = 184;
constexpr std::size_t kHelloMinorOffset = 185;
constexpr std::size_t kHelloRevisionOffset = 186;
constexpr std::size_t kHelloRemoteAdminOffset = 187;
constexpr WireField kHelloHostname{188, 256};
constexpr WireField kHelloInterfaceName{444, 256};
constexpr std::size_t kHelloTuvoriAvailableOffset = 700;
constexpr std::size_t kHelloTuvoriEnabledOffset = 701;
constexpr WireField kHelloTuvoriId{702, 16};
constexpr std::size_t kHelloTuvoriPinOffset = 718;
constexpr std::size_t kHelloTuvoriAuthorizedOffset = 722;
constexpr std::size_t kHelloUaspOffset = 723;
// The hello's minimum payload ends exactly where the optional fields begin, so every field that
// readServerHello reads without a check lies inside any hello the catalogue admits.
static_assert(minimumPayload(MSG_SERVER_HELLO) == kHelloRemoteAdminOffset);

} // namespace

Message buildClientLogin(const std::string& clientName, const std::string& hostName)
{
    Message login = Message::allocate(kLoginPayload);
    login.setType(MSG_CLIENT_LOGIN);
    WireWriter payload = login.payloadWriter();
    payload.text(kLoginClientNameOffset, clientName, kLoginTextLimit);
    payload.text(kLoginHostNameOffset, hostName, kLoginTextLimit);
    payload.range(kLoginVersionOffset, kClientVersion);
    payload.u8(kLoginFixedByteOffset, kLoginFixedByte);
    return login;
}

Message buildPing()
{
    Message ping = Message::allocate(0);
    ping.setType(MSG_PING);
    return ping;
}

Message buildTimeAnswer(std::uint32_t secondsSince1970)
{
    Message answer = Message::allocate(kTimeAnswerPayload);
    answer.setType(MSG_TIME_ANSWER);
    answer.payloadWriter().u32le(kTimeAnswerSecondsOffset, secondsSince1970);
    return answer;
}

Message buildSetDebugLevel(std::uint8_t on, const std::string& tag)
{
    // The payload is 1 + 32 = 33 bytes: the on byte and the whole tag field, so a 32-byte tag
    // fills the field with no terminating NUL.
    Message message = Message::allocate(kDebugTagOffset + kDebugTagLength);
    message.setType(MSG_SET_DEBUG_LEVEL);
    WireWriter payload = message.payloadWriter();
    payload.u8(kDebugOnOffset, on);
    payload.text(kDebugTagOffset, tag, kDebugTagLength);
    return message;
}

std::uint8_t helloProtocolVersion(const Message& hello)
{
    return hello.payloadReader().u8(kHelloVersionOffset);
}

void readServerHello(const Message& hello, ServerInfo& info)
{
    const WireReader p = hello.payloadReader();
    // A hello whose name field starts with a NUL leaves any name already in info untouched.
    if (p.u8(kHelloServerName.offset) != 0)
        info.serverName = receivedUtf8Text(p.text(kHelloServerName));
    info.serverSerial = receivedUtf8Text(p.text(kHelloSerial));
    p.copyTo(kHelloUuidOffset, info.uuid);
    info.serverMajor = p.u8(kHelloMajorOffset);
    info.serverMinor = p.u8(kHelloMinorOffset);
    info.serverRevision = p.u8(kHelloRevisionOffset);
    if (p.has(kHelloRemoteAdminOffset, 1))
        info.remoteAdmin = p.u8(kHelloRemoteAdminOffset) == 1;
    if (p.has(kHelloHostname))
        info.hostname = receivedUtf8Text(p.text(kHelloHostname));
    if (p.has(kHelloInterfaceName))
        info.interfaceName = receivedUtf8Text(p.text(kHelloInterfaceName));
    // The check on the identity field, which ends at byte 717, also covers the two flag bytes
    // before it at 700 and 701.
    if (p.has(kHelloTuvoriId)) {
        info.tuvoriAvailable = p.u8(kHelloTuvoriAvailableOffset) != 0;
        info.tuvoriEnabled = p.u8(kHelloTuvoriEnabledOffset) != 0;
        p.copyTo(kHelloTuvoriId.offset, info.tuvoriId);
    }
    // The pin starts before the authorized byte, and both are read only when the payload reaches
    // byte 722.
    if (p.has(kHelloTuvoriAuthorizedOffset, 1)) {
        p.copyTo(kHelloTuvoriPinOffset, info.tuvoriPin);
        info.tuvoriAuthorized = p.u8(kHelloTuvoriAuthorizedOffset);
    }
    if (p.has(kHelloUaspOffset, 1))
        info.uaspSupported = p.u8(kHelloUaspOffset) != 0;
}

std::string composeClientName(const wxString& clientIdSetting, bool isAndroid,
                              const std::string& sudoUser, const std::string& fullName,
                              const std::string& loginName)
{
    // Trimming works on a copy, since Trim changes the string it is called on; a setting made only
    // of spaces counts as blank.
    const wxString clientId = wxString(clientIdSetting).Trim(true).Trim(false);
    if (!clientId.empty())
        return clientId.utf8_string();
    if (isAndroid)
        return "android";
    if (!sudoUser.empty())
        return sudoUser + " (" + sudoUser + ")";
    // Only the part of the full name before its first comma is kept; with no comma, find gives
    // npos and the whole name is used, so "Full Name,Office" with login "fn" gives "Full Name
    // (fn)".
    return fullName.substr(0, fullName.find(',')) + " (" + loginName + ")";
}

std::string shortHostName(const std::string& hostName)
{
    // With no dot, find gives npos and the whole name comes back; "box.example.lan" gives "box".
    return hostName.substr(0, hostName.find('.'));
}
