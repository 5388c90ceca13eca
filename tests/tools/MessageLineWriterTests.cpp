/*
 * Runs a fake server with a MessageLineWriter on a string stream and sends two messages over plain
 * TCP. It checks that one text line per message names the connection, the type and the payload
 * length, with the start of the payload in hex when there is one.
 */
#include "TestClient.h"

#include "fakeserver/FakeServer.h"
#include "fakeserver/MessageLineWriter.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace std::chrono_literals;

namespace {

TEST(FakeServerMessageLines, WritesALinePerMessageWithThePayloadStart)
{
    std::ostringstream out;
    fakeserver::FakeServerOptions options;
    options.handlers.push_back(std::make_shared<fakeserver::MessageLineWriter>(out));
    fakeserver::FakeServer server(options);
    testclient::TestClient client("127.0.0.1", server.tcpPort());
    ASSERT_TRUE(client.sendMessage(10));
    ASSERT_TRUE(client.sendMessage(46, testclient::Bytes(100, 0xab)));
    const auto connection = server.waitForConnection(5s);
    // Waiting until type 46 has been logged makes sure both messages were handled before the
    // server stops and the output is read.
    ASSERT_TRUE(connection && connection->log().waitFor(46, 5s));
    server.stop();
    // The 100-byte payload shows only its first 64 bytes, as 128 hex characters. The empty payload
    // of type 10 gets no payload field at all.
    std::string first64Bytes;
    for (int i = 0; i < 64; ++i)
        first64Bytes += "ab";
    EXPECT_EQ(out.str(), "connection 1 type 10 length 0\n"
                         "connection 1 type 46 length 100 payload " + first64Bytes + "\n");
}

}  // namespace
