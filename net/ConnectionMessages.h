#pragma once
// The connection-level messages: the client's login, pings, time answers and debug level,
// and the server's hello.

#include <array>
#include <cstdint>
#include <string>
#include <wx/string.h>

#include "app/ServerInfo.h"
#include "net/MessageCatalogue.h"
#include "net/WireMessage.h"

// The only hello protocol version this client speaks.
inline constexpr std::uint8_t kServerProtocolVersion = 8;

// A server's version, each part compared on its own.
struct ServerVersion {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint8_t revision = 0;
};

// Login with the client's name and host name (UTF-8; each cut to 63 bytes).
Message buildClientLogin(const std::string& clientName, const std::string& hostName);
Message buildPing();
Message buildTimeAnswer(std::uint32_t secondsSince1970);
// The tag is cut to 32 bytes.
Message buildSetDebugLevel(std::uint8_t on, const std::string& tag);

// The hello's protocol version.
std::uint8_t helloProtocolVersion(const Message& hello);
// Takes the hello's fields into `info`: the fixed ones always (the name only when it is not
// empty), the optional ones when the payload holds them. A hello that the catalogue admits
// holds every fixed field; one that does not reads them as 0.
void readServerHello(const Message& hello, ServerInfo& info);

// The name under which the client logs in: "/General/ClientId" when it is not blank, else
// "android" on Android, else the user ("Full Name (login)", or "sudoer (sudoer)" when run
// through sudo).
std::string composeClientName(const wxString& clientIdSetting, bool isAndroid,
                              const std::string& sudoUser, const std::string& fullName,
                              const std::string& loginName);
// The machine's host name up to its first dot.
std::string shortHostName(const std::string& hostName);
