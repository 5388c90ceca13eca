/*
 * Tests the address text helpers: parseServerAddress splits a server address into host and port,
 * defaults the port to 7575 and leaves both outputs untouched when it rejects the text;
 * hostWithoutBrackets strips the brackets of a bracketed host; isTuvoriAddress recognises an
 * address by its length and its one hyphen.
 */
#include "app/AddressText.h"

#include <gtest/gtest.h>

namespace {

TEST(AddressTextTest, ServerAddressesSplitIntoHostAndPort)
{
    struct Case {
        const char* text;
        const char* host;
        std::int32_t port;
    };
    // An unbracketed host with colons, such as fe80::1:80, is kept whole with the default port;
    // after a host's colon the port is read as a leading number, a space or plus sign before it
    // allowed and trailing text dropped, and no digits at all give 7575.
    const Case cases[] = {
        {"example", "example", 7575},
        {"  example:7575 \t", "example", 7575},
        {"example:7580", "example", 7580},
        {"192.168.1.20:80", "192.168.1.20", 80},
        {"[fe80::1]:7580", "[fe80::1]", 7580},
        {"[fe80::1]", "[fe80::1]", 7575},
        {"[::1]:1", "[::1]", 1},
        {"fe80::1", "fe80::1", 7575},
        {"fe80::1:80", "fe80::1:80", 7575},
        {"host:80x", "host", 80},
        {"host: 81", "host", 81},
        {"host:+82", "host", 82},
        {"host:65535", "host", 65535},
        {"host:00080", "host", 80},
        {"host:", "host", 7575},
        {"host:abc", "host", 7575},
        {"host:-", "host", 7575},
        {"[fe80::1]:", "[fe80::1]", 7575},
        {"[fe80::1]:x", "[fe80::1]", 7575},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        wxString host;
        std::int32_t port = 0;
        ASSERT_TRUE(parseServerAddress(c.text, host, port));
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
    }
}

TEST(AddressTextTest, EmptyHostOrPortOutOfRangeIsRejected)
{
    // A port must lie in 1 to 65535, so 0, negatives and numbers too large for any integer fail,
    // as does an empty host, bracketed or not.
    const char* const cases[] = {
        "", "   ", ":7575", "[]", "[]:80", "host:0", "host:-1", "host:-80", "host:65536",
        "host:99999999999999999999", "[fe80::1]:70000", "[fe80::1]:0",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        wxString host = "unchanged";
        std::int32_t port = 1234;
        EXPECT_FALSE(parseServerAddress(text, host, port));
        EXPECT_EQ(host, "unchanged");
        EXPECT_EQ(port, 1234);
    }
}

TEST(AddressTextTest, HostWithoutBracketsIsForResolution)
{
    EXPECT_EQ(hostWithoutBrackets("[fe80::1]"), "fe80::1");
    EXPECT_EQ(hostWithoutBrackets("fe80::1"), "fe80::1");
    EXPECT_EQ(hostWithoutBrackets("example"), "example");
    // Only a host with both brackets is stripped; an unclosed one stays as given.
    EXPECT_EQ(hostWithoutBrackets("[fe80::1"), "[fe80::1");
    EXPECT_EQ(hostWithoutBrackets("[]"), "");
}

TEST(AddressTextTest, RendezvousAddressIsRecognisedByItsShape)
{
    const std::string identity20 = "4vJ9JU1bJJE96FWSJKvHsmmFADCg4";
    struct Case {
        std::string text;
        bool expected;
    };
    // The cases bound the length to 21 through 29 characters and want exactly one hyphen; a port
    // suffix, a second hyphen, a dot instead of the hyphen or a dotted host name is refused.
    const Case cases[] = {
        {std::string(10, 'a') + "-" + std::string(9, 'b'), false},   // 20 characters
        {std::string(10, 'a') + "-" + std::string(10, 'b'), true},   // 21
        {std::string(22, 'a') + "-" + std::string(6, 'b'), true},    // 29
        {std::string(22, 'a') + "-" + std::string(7, 'b'), false},   // 30
        {"JxF12TrwUP45BMd-3yZe7d", true},
        {"JxF12TrwUP45BMd.3yZe7d", false},                           // no hyphen, a dot
        {"hub-one.example.com.lan", false},                          // a host name
        {"JxF12TrwUP45BMd-3yZe7d:7575", false},
        {"JxF12TrwUP45-BMd-3yZe7d", false},                          // two hyphens
        {std::string(21, 'a'), false},                               // no hyphen
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isTuvoriAddress(c.text), c.expected);
    }
}

} // namespace
