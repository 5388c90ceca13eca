/*
 * Checks the text TCPTransport::connect returns when a plain connection fails, that the transport
 * still needs a connect afterwards, and that a bracketed host is dialled as the address inside the
 * brackets.
 */
#include <gtest/gtest.h>
#include <netdb.h>

#include "net/NetTestSupport.h"
#include "net/TCPTransport.h"

using namespace nettest;

namespace {

TEST(PlainConnect, FailuresGiveTheirTexts)
{
    std::int32_t closedPort;
    {
        // The listener is closed when the block ends, so its port is free again and a connect to
        // it finds no listener.
        Listener listener;
        closedPort = listener.port();
    }
    struct Case {
        const char* host;
        std::int32_t port;
        wxString expected;
    };
    const Case cases[] = {
        {"127.0.0.1", closedPort, wxString::Format("Could not connect to 127.0.0.1:%d", closedPort)},
        {"00:11:22:33:44:55", 7575, "Error 'MAC error' getaddrinfo failed for 00:11:22:33:44:55:7575"},
        {"fe80::1%qnnosuchif", 7575,
         wxString::Format("Error '%s' getaddrinfo failed for fe80::1%%%%qnnosuchif:7575", gai_strerror(EAI_NONAME))},
    };
    MapApplication app;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        CapturedLog log;
        TCPTransport transport(&app, c.host, c.port, false);
        EXPECT_EQ(transport.connect(), c.expected);
        EXPECT_TRUE(transport.needsConnect());
        // The MAC lookup line is expected only in the MAC-like host case, where the port is 7575
        // and the host starts with "00:11".
        EXPECT_EQ(log.contains(wxLOG_Message, "Looking up server by MAC not yet supported on this platform"),
                  c.port == 7575 && wxString(c.host).Contains("00:11"));
    }
}

TEST(PlainConnect, BracketedAddressDialsTheAddressInside)
{
    Listener listener;
    MapApplication app;
    TCPTransport transport(&app, "[127.0.0.1]", listener.port(), false);
    // Brackets are for IPv6 texts, but they are stripped whatever is inside.
    EXPECT_EQ(transport.connect(), "");
    // A successful connect leaves the transport not needing another one.
    EXPECT_FALSE(transport.needsConnect());
}

} // namespace
