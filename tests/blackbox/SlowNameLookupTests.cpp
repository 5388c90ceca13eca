// A configured server whose name the name service never answers: EXIT still ends the client
// promptly, since no thread that the shutdown waits for waits for the name service.
#include "BlackBoxTest.h"

#include "net/SilentNameService.h"

namespace {

using nettest::SilentNameService;

struct Case {
    const char* name;
    bool tls;
};

class SlowNameLookup : public BlackBoxTest, public testing::WithParamInterface<Case> {};

} // namespace

TEST_P(SlowNameLookup, ExitEndsTheClientPromptly)
{
    const SilentNameService nameService;
    ASSERT_TRUE(nameService.ready());
    std::string config = std::string("[Settings]\nManualHubs=") + SilentNameService::slowName + ":7575\n";
    if (GetParam().tls) {
        ASSERT_TRUE(makeCertificates(dir, "127.0.0.1"));
        config += "[General]\nSSLPort=7575\nSSLCAFile=" + dir.file("ca.pem") + "\n";
    }
    writeFile(client.configFile(), config);
    client.start();
    ASSERT_TRUE(client.logged(kControlReady, 30s)) << client.log();
    ASSERT_TRUE(nameService.queried(30s)) << client.log();

    EXPECT_EQ(control("EXIT"), "OK");
    // Well before the look-up's own 30 seconds.
    EXPECT_EQ(client.waitExit(8s), 0) << client.log();
}

INSTANTIATE_TEST_SUITE_P(Dials, SlowNameLookup, testing::Values(Case{"Plain", false}, Case{"Tls", true}),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });
