/*
 * Starts the fake server with TLS on, from a throwaway certificate, and checks it through real
 * clients. A TLS client exchanges hello, ping and large messages as over TCP. A plain client on
 * the TLS port is dropped while a later TLS client still works. stop closes a connection stuck
 * before its handshake. Unreadable certificate or key files make construction throw. SetUp fills
 * options_, and each test changes them before building its FakeServer.
 */
#include "TestCertificate.h"
#include "TestClient.h"

#include "fakeserver/FakeServer.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace std::chrono_literals;
using fakeserver::FakeServer;
using fakeserver::FakeServerOptions;
using testclient::Bytes;
using testclient::TestClient;

namespace {

class FakeServerTls : public testing::Test {
protected:
    void SetUp() override
    {
        // Without a certificate, every test here is skipped rather than failed.
        if (!certificate_.ok())
            GTEST_SKIP() << "openssl could not make a test certificate";
        options_.tls = fakeserver::TlsOptions{certificate_.certificateFile(), certificate_.keyFile(), 0};
        // The first test expects the hello frame to arrive compressed under this limit.
        options_.compressionLimit = 100;
    }

    TestCertificate certificate_;
    FakeServerOptions options_;
};

TEST_F(FakeServerTls, HandshakesAndSpeaksTheSameFramesAsOverTcp)
{
    options_.behaviour.hello.name = "Secure";
    FakeServer server(options_);
    ASSERT_TRUE(server.tlsPort());
    EXPECT_NE(*server.tlsPort(), server.tcpPort());
    TestClient client(testclient::connectTls("127.0.0.1", *server.tlsPort()));
    const auto connection = server.waitForConnection(5s);
    ASSERT_TRUE(connection);

    ASSERT_TRUE(client.sendMessage(0, testclient::loginPayload("tls-client", "h")));
    const auto hello = client.readFrame();
    ASSERT_TRUE(hello);
    EXPECT_NE(hello->compressedSize, 0u);
    const Bytes message = hello->message();
    EXPECT_EQ(message[0], 1);
    // The hello carries the server name as a null-terminated string from byte 34.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&message[34])), "Secure");
    EXPECT_EQ(connection->waitForLogin(5s)->clientName, "tls-client");

    ASSERT_TRUE(client.sendMessage(10));
    EXPECT_EQ(client.readFrame()->message(), testclient::message(11));

    // 200000 bytes span many TLS records, so in both directions a frame must be put back together
    // from several reads.
    const Bytes big(200'000, 'q');
    connection->send(fakeserver::makeMessage(0x30, big));
    ASSERT_TRUE(client.send(fakeserver::encodeFrame(fakeserver::makeMessage(0x31, big), 0)));
    EXPECT_EQ(client.readFrame()->message(), testclient::message(0x30, big));
    const auto received = connection->log().waitFor(0x31, 5s);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->payload().size(), big.size());
}

TEST_F(FakeServerTls, PlainClientOnTheTlsPortIsDroppedWithoutHarmingOthers)
{
    FakeServer server(options_);
    {
        TestClient plain("127.0.0.1", *server.tlsPort());
        ASSERT_TRUE(plain.sendMessage(10));
        const auto connection = server.waitForConnection(5s);
        ASSERT_TRUE(connection);
        EXPECT_TRUE(connection->waitUntilClosed(5s));
        // The plain client's bytes must never be read as a message.
        EXPECT_TRUE(connection->log().messages().empty());
    }
    TestClient client(testclient::connectTls("127.0.0.1", *server.tlsPort()));
    ASSERT_TRUE(client.sendMessage(10));
    EXPECT_EQ(client.readFrame()->message(), testclient::message(11));
}

TEST_F(FakeServerTls, StopEndsAConnectionStillInTheHandshake)
{
    FakeServer server(options_);
    // This client connects and never sends, so the server stays waiting in the handshake.
    TestClient silent("127.0.0.1", *server.tlsPort());
    const auto connection = server.waitForConnection(5s);
    ASSERT_TRUE(connection);
    server.stop();
    EXPECT_TRUE(connection->closed());
}

TEST_F(FakeServerTls, RefusesToStartWithUnreadableFiles)
{
    const std::string garbage = certificate_.directory() + "/garbage.pem";
    // The temporary stream is destroyed at the end of the statement, so the file is written and
    // closed before the loop uses it.
    std::ofstream(garbage) << "not a certificate\n";
    // The three cases are a bad certificate, a bad key, and a certificate path that does not
    // exist; each must make the constructor throw.
    for (const auto& [certificate, key] :
         {std::pair{garbage, certificate_.keyFile()}, std::pair{certificate_.certificateFile(), garbage},
          std::pair{certificate_.directory() + "/missing.crt", certificate_.keyFile()}}) {
        options_.tls = fakeserver::TlsOptions{certificate, key, 0};
        EXPECT_THROW(FakeServer{options_}, std::runtime_error) << certificate << " " << key;
    }
}

}  // namespace
