// Configured servers whose names the name service never answers: EXIT still ends the client
// promptly, since no thread that the shutdown waits for waits for the name service, and the
// look-ups that the dials wait for do not pile up.
#include "BlackBoxTest.h"

#include <algorithm>

#include "net/SilentNameService.h"

namespace {

using nettest::SilentNameService;

struct Case {
    const char* name;
    bool tls;
};

class SlowNameLookup : public BlackBoxTest, public testing::WithParamInterface<Case> {};

class ManySlowNames : public BlackBoxTest {};

// What the client logs when a dial finds every look-up slot taken.
const std::string kRefused = "look-ups are under way already";

std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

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

// Configured servers whose names the name service never answers, its resolver retrying for
// minutes, announced every second: each name is looked up once at a time and no more than
// the process's limit at once, so the client's threads stay flat however long the name
// service stays silent, the refusals beyond the limit are logged at most once a second with
// the count of those left out, and EXIT is prompt.
TEST_F(ManySlowNames, KeepTheThreadsFlat)
{
    const SilentNameService nameService(5);
    ASSERT_TRUE(nameService.ready());
    std::string hubs;
    for (int number = 0; number < 20; ++number)
        hubs += (number == 0 ? "" : ",") + std::string("slow-") + std::to_string(number) + ".example:7575";
    writeFile(client.configFile(), "[Settings]\nManualHubs=" + hubs + "\n[General]\nAutoRefreshLookupPeriod=1\n");
    const auto began = std::chrono::steady_clock::now();
    client.start();
    ASSERT_TRUE(client.logged(kControlReady, 30s)) << client.log();
    // Every slot is taken once a dial is refused.
    ASSERT_TRUE(client.logged(kRefused, 30s)) << client.log();

    const std::size_t settled = threadsOf(client.pid());
    // Before, each dial started a look-up thread of its own: some 40 more within this time.
    constexpr std::size_t kLeeway = 12; // connections starting and closing
    std::size_t most = settled;
    EXPECT_FALSE(waitUntil(
        [&] {
            most = std::max(most, threadsOf(client.pid()));
            return most > settled + kLeeway;
        },
        45s))
        << "from " << settled << " to " << most << " threads";
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    const std::string log = client.log();
    EXPECT_LE(occurrences(log, kRefused), static_cast<std::size_t>(seconds.count()) + 1) << log;
    EXPECT_TRUE(contains(log, "Name look-ups refused: ")) << log;

    EXPECT_EQ(control("EXIT"), "OK");
    EXPECT_EQ(client.waitExit(8s), 0) << client.log();
}
