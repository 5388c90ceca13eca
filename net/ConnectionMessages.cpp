#include "net/ConnectionMessages.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::uint32_t kLoginPayload = 132;
constexpr std::size_t kLoginTextField = 64;
constexpr std::uint8_t kClientVersion[] = {6, 0, 2};
constexpr std::uint8_t kLoginFixedByte = 6;
constexpr std::uint32_t kDebugTagLength = 32;

// One fixed-size text field of a hello: UTF-8 up to the first NUL, never past the field.
wxString helloText(const std::uint8_t* field, std::size_t size)
{
    const auto* end = std::find(field, field + size, 0);
    return wxString::FromUTF8(reinterpret_cast<const char*>(field), static_cast<std::size_t>(end - field));
}

void putText(std::uint8_t* field, const std::string& text, std::size_t maxBytes)
{
    std::memcpy(field, text.data(), std::min(text.size(), maxBytes));
}

template <std::size_t N>
void copyField(std::array<std::uint8_t, N>& to, const std::uint8_t* from)
{
    std::copy(from, from + N, to.begin());
}

} // namespace

Message buildClientLogin(const std::string& clientName, const std::string& hostName)
{
    Message login = Message::allocate(kLoginPayload);
    login.setType(MSG_CLIENT_LOGIN);
    std::uint8_t* payload = login.payload();
    putText(payload, clientName, kLoginTextField - 1);
    putText(payload + kLoginTextField, hostName, kLoginTextField - 1);
    std::copy(std::begin(kClientVersion), std::end(kClientVersion), payload + 2 * kLoginTextField);
    payload[131] = kLoginFixedByte;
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
    Message answer = Message::allocate(4);
    answer.setType(MSG_TIME_ANSWER);
    wire::writeLE32(answer.payload(), secondsSince1970);
    return answer;
}

Message buildSetDebugLevel(std::uint8_t on, const std::string& tag)
{
    Message message = Message::allocate(1 + kDebugTagLength);
    message.setType(MSG_SET_DEBUG_LEVEL);
    message.payload()[0] = on;
    putText(message.payload() + 1, tag, kDebugTagLength);
    return message;
}

std::uint8_t helloProtocolVersion(const Message& hello)
{
    return hello.payload()[0];
}

void readServerHello(const Message& hello, ServerInfo& info)
{
    const std::uint8_t* p = hello.payload();
    const std::uint32_t length = hello.payloadLength();
    if (p[1] != 0)
        info.serverName = helloText(p + 1, 128);
    info.serverSerial = helloText(p + 129, 37);
    copyField(info.uuid, p + 168);
    info.serverMajor = p[184];
    info.serverMinor = p[185];
    info.serverRevision = p[186];
    if (length > 187)
        info.remoteAdmin = p[187] == 1;
    if (length > 443)
        info.hostname = helloText(p + 188, 256);
    if (length > 699)
        info.interfaceName = helloText(p + 444, 256);
    if (length > 717) {
        info.tuvoriAvailable = p[700] != 0;
        info.tuvoriEnabled = p[701] != 0;
        copyField(info.tuvoriId, p + 702);
    }
    if (length > 722) {
        copyField(info.tuvoriPin, p + 718);
        info.tuvoriAuthorized = p[722];
    }
    if (length > 723)
        info.uaspSupported = p[723] != 0;
}

std::string composeClientName(const wxString& clientIdSetting, bool isAndroid,
                              const std::string& sudoUser, const std::string& fullName,
                              const std::string& loginName)
{
    const wxString clientId = wxString(clientIdSetting).Trim(true).Trim(false);
    if (!clientId.empty())
        return clientId.utf8_string();
    if (isAndroid)
        return "android";
    if (!sudoUser.empty())
        return sudoUser + " (" + sudoUser + ")";
    return fullName.substr(0, fullName.find(',')) + " (" + loginName + ")";
}

std::string shortHostName(const std::string& hostName)
{
    return hostName.substr(0, hostName.find('.'));
}
