// A configured TLS server that keeps the client's handshake busy with a trickle: EXIT still
// ends the client promptly, since the shutdown closes the connection under way.
#include "BlackBoxTest.h"

#include "net/TricklingTlsServer.h"

namespace {

using nettest::Trickle;
using nettest::TricklingTlsServer;

struct Case {
    const char* name;
    Trickle kind;
    std::chrono::milliseconds period;
};

class TricklingServer : public BlackBoxTest, public testing::WithParamInterface<Case> {};

} // namespace

TEST_P(TricklingServer, ExitEndsTheClientPromptly)
{
    TricklingTlsServer server(GetParam().kind, GetParam().period);
    ASSERT_TRUE(makeCertificates(dir, "127.0.0.1"));
    const std::string port = std::to_string(server.port());
    writeFile(client.configFile(), "[Settings]\nManualHubs=127.0.0.1:" + port + "\n[General]\nSSLPort=" + port +
                                       "\nSSLCAFile=" + dir.file("ca.pem") + "\n");
    client.start();
    ASSERT_TRUE(client.logged(kControlReady, 30s)) << client.log();
    ASSERT_TRUE(waitUntil([&] { return server.piecesSent() >= 1; }, 30s)) << client.log();

    EXPECT_EQ(control("EXIT"), "OK");
    // Well before the set-up's own time would have ended the handshake.
    EXPECT_EQ(client.waitExit(8s), 0) << client.log();
}

INSTANTIATE_TEST_SUITE_P(Trickles, TricklingServer,
                         testing::Values(Case{"WarningAlertsEveryThreeSeconds", Trickle::warningAlerts, 3s},
                                         Case{"OneByteEveryFourSeconds", Trickle::singleBytes, 4s}),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });
