/*
 * Checks the bytes of the messages the client builds (login, ping, time answer, debug level)
 * against buffers laid out by hand. It also checks the reading of a server hello, whose optional
 * fields count only when the payload length covers them, and how the client's name is composed.
 * Every test builds or reads Message values directly, and nothing is sent.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "net/ConnectionMessages.h"

namespace {

// The fixed fields up to offset 186 are written unconditionally, so the length must be at least
// 187. put and the length checks write the later fields only when they fit.
Message helloOfLength(std::uint32_t payloadLength)
{
    Message hello = Message::allocate(payloadLength);
    hello.setType(MSG_SERVER_HELLO);
    std::uint8_t* p = hello.payload();
    p[0] = kServerProtocolVersion;
    std::memcpy(p + 1, "Server One", 10);
    std::memset(p + 129, 'S', 37); // a serial that fills its field: no NUL
    for (int i = 0; i < 16; ++i)
        p[168 + i] = static_cast<std::uint8_t>(i + 1);
    p[184] = 7, p[185] = 3, p[186] = 1;
    auto put = [&](std::uint32_t offset, std::uint8_t value) {
        if (offset < payloadLength)
            p[offset] = value;
    };
    // Offset 187 is the first byte past the fixed part: at length 187 it is left out, and at 188
    // it is written.
    put(187, 1);
    if (payloadLength > 443)
        std::memcpy(p + 188, "hub.example", 11);
    if (payloadLength > 699)
        std::memcpy(p + 444, "eth0", 4);
    put(700, 1);
    put(701, 1);
    put(702, 0xAA);
    put(718, 0x42);
    put(722, 1);
    put(723, 1);
    return hello;
}

} // namespace

TEST(ConnectionMessages, LoginBytes)
{
    const std::string longName(100, 'n');
    // A 100-byte name is cut to 63 bytes plus a NUL in its 64-byte field, and the second text
    // starts 64 bytes after the name. 33 header bytes plus 132 payload bytes give 165, and byte 29
    // holds the payload length.
    Message login = buildClientLogin(longName, "lab");
    ASSERT_EQ(login.size(), 165u);
    EXPECT_EQ(login.type(), MSG_CLIENT_LOGIN);
    EXPECT_EQ(login.payloadLength(), 132u);
    std::vector<std::uint8_t> expected(165, 0);
    expected[29] = 132;
    std::memset(&expected[33], 'n', 63); // cut to 63 bytes and a NUL
    std::memcpy(&expected[33 + 64], "lab", 3);
    expected[33 + 128] = 6, expected[33 + 129] = 0, expected[33 + 130] = 2, expected[33 + 131] = 6;
    EXPECT_EQ(std::vector<std::uint8_t>(login.data(), login.data() + login.size()), expected);
}

TEST(ConnectionMessages, SmallClientMessages)
{
    Message ping = buildPing();
    EXPECT_EQ(ping.size(), 33u);
    EXPECT_EQ(ping.type(), MSG_PING);

    Message time = buildTimeAnswer(0x01020304);
    ASSERT_EQ(time.size(), 37u);
    EXPECT_EQ(time.type(), MSG_TIME_ANSWER);
    for (std::size_t i = 1; i < 29; ++i)
        EXPECT_EQ(time.data()[i], 0) << i; // the request context is not copied
    // The four payload bytes hold the value in little-endian order: 0x01020304 becomes 4, 3, 2, 1.
    EXPECT_EQ(std::vector<std::uint8_t>(time.payload(), time.payload() + 4),
              (std::vector<std::uint8_t>{4, 3, 2, 1}));

    Message debug = buildSetDebugLevel(1, std::string(40, 't'));
    // 33 header bytes, the level byte and a 32-byte tag field make 66. A 40-byte tag is cut to 32
    // bytes, and a 3-byte tag leaves payload byte 4 as NUL.
    ASSERT_EQ(debug.size(), 66u);
    EXPECT_EQ(debug.payload()[0], 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(debug.payload() + 1), 32), std::string(32, 't'));
    Message shortTag = buildSetDebugLevel(0, "tag");
    EXPECT_EQ(shortTag.payload()[4], 0);
}

TEST(ConnectionMessages, HelloFieldsFollowThePayloadLength)
{
    // Each length steps across the end of one field, and a field counts only when the payload
    // covers all of it. The bytes at 702 to 717 need length 718, and the byte at 723 needs 724.
    const struct {
        std::uint32_t length;
        bool admin, hostname, iface, tuvori, pin, uasp;
    } cases[] = {
        {187, false, false, false, false, false, false},
        {188, true, false, false, false, false, false},
        {443, true, false, false, false, false, false},
        {444, true, true, false, false, false, false},
        {700, true, true, true, false, false, false},
        {718, true, true, true, true, false, false},
        {723, true, true, true, true, true, false},
        {724, true, true, true, true, true, true},
    };
    for (const auto& c : cases) {
        ServerInfo info;
        Message hello = helloOfLength(c.length);
        EXPECT_EQ(helloProtocolVersion(hello), kServerProtocolVersion);
        readServerHello(hello, info);
        EXPECT_EQ(info.serverName, "Server One");
        EXPECT_EQ(info.serverSerial, wxString(37, 'S'));
        EXPECT_EQ(info.uuid[15], 16);
        EXPECT_EQ(info.serverMajor, 7);
        EXPECT_EQ(info.serverRevision, 1);
        EXPECT_EQ(info.remoteAdmin, c.admin) << c.length;
        EXPECT_EQ(info.hostname == "hub.example", c.hostname) << c.length;
        EXPECT_EQ(info.interfaceName == "eth0", c.iface) << c.length;
        EXPECT_EQ(info.tuvoriAvailable && info.tuvoriEnabled && info.tuvoriId[0] == 0xAA, c.tuvori) << c.length;
        EXPECT_EQ(info.tuvoriPin[0] == 0x42 && info.tuvoriAuthorized == 1, c.pin) << c.length;
        EXPECT_EQ(info.uaspSupported, c.uasp) << c.length;
    }
}

TEST(ConnectionMessages, HelloWithoutNameKeepsThePreviousName)
{
    Message hello = helloOfLength(724);
    // A NUL as the name's first byte means no name, so the earlier name is kept.
    hello.payload()[1] = 0;
    ServerInfo info;
    info.serverName = "earlier";
    readServerHello(hello, info);
    EXPECT_EQ(info.serverName, "earlier");
}

TEST(ConnectionMessages, ClientName)
{
    const struct {
        const char* clientId;
        bool android;
        const char* sudoUser;
        const char* expected;
    } cases[] = {
        {"  desk 7 ", false, "bob", "desk 7"},
        {"   ", false, "bob", "bob (bob)"},
        {"", true, "bob", "android"},
        {"", false, "", "Alice Example (alice)"},
    };
    // The client id is trimmed. A blank id falls back to the sudo user, here bob (bob), and the
    // android flag gives android. With neither, the first comma field of the full name is joined
    // with the login in parentheses.
    for (const auto& c : cases)
        EXPECT_EQ(composeClientName(c.clientId, c.android, c.sudoUser, "Alice Example,Room 1,,", "alice"),
                  c.expected);
    // shortHostName keeps the text before the first dot, or the whole name when there is no dot.
    EXPECT_EQ(shortHostName("lab.example"), "lab");
    EXPECT_EQ(shortHostName("lab"), "lab");
}
