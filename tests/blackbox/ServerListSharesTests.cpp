// The configured servers' list as local users share it with root: who added an entry is kept
// in the configuration, so that users' entries hold only their share of the list's places
// and of the name look-ups, in the run they were added in and after a restart; and users
// remove only entries that users added.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "BlackBoxTest.h"
#include "ControlChannel.h"
#include "net/SilentNameService.h"

namespace {

using nettest::SilentNameService;

const std::string kUsersShareFull = "FAILED: Too many configured servers added by users other than root (at most 32)";
const std::string kUserShareFull = "FAILED: Too many configured servers added by this user (at most 8)";
const std::string kListFull = "FAILED: Too many configured servers (at most 64)";

std::string asRoot(const std::string& request)
{
    return rawSocketRequest(request, true);
}

std::string asUser(unsigned uid, const std::string& request)
{
    const auto answers = answersAs(uid, {request});
    return answers && answers->size() == 1 ? answers->front() : "<no answer>";
}

std::vector<std::string> adds(const std::string& prefix, int count)
{
    std::vector<std::string> requests;
    for (int number = 0; number < count; ++number)
        requests.push_back("MANUAL HUB ADD," + prefix + std::to_string(number) + ".example:7575");
    return requests;
}

class ServerListShares : public BlackBoxTest {
protected:
    void startClient(const std::string& config)
    {
        writeFile(client.configFile(), config);
        client.start();
        ASSERT_TRUE(client.logged(kControlReady, 30s)) << client.log();
        // The socket is bound on a thread of its own, maybe after that line.
        ASSERT_TRUE(waitUntil([] { return asRoot("VERSION") == "6.0.2"; })) << client.log();
    }

    void restartClient()
    {
        client.stop();
        logBeforeRestart = client.log().size();
        client.start();
        ASSERT_TRUE(client.logged(kControlReady, 30s)) << client.log();
        ASSERT_TRUE(waitUntil([] { return asRoot("VERSION") == "6.0.2"; })) << client.log();
    }

    std::string logOfThisRun() const { return client.log().substr(logBeforeRestart); }

    std::size_t logBeforeRestart = 0;
};

struct Case {
    const char* name;
    bool restart;
};

class SharesAcrossRuns : public ServerListShares, public testing::WithParamInterface<Case> {};

} // namespace

// Four users fill the users' 32 places with servers by names that never resolve, root fills
// the other 32 with one server by name and 31 by address: in the same run and after a
// restart, the users' entries still hold only their share of the list and of the look-ups,
// so root's server by name is dialled within a refresh, and the list refuses what is beyond
// each share.
TEST_P(SharesAcrossRuns, UsersEntriesKeepTheirShareOfTheListAndTheLookUps)
{
    const SilentNameService nameService(5);
    ASSERT_TRUE(nameService.ready());
    writeFile(dir.file("hosts"), "127.0.0.1 localhost\n127.0.0.1 root-hub.example\n");
    ASSERT_EQ(mount(dir.file("hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
    const int port = startListeningFakeServer({"--tcp-port", "0", "--name", "Root Hub"});
    ASSERT_NE(port, 0);
    ASSERT_NO_FATAL_FAILURE(startClient("[General]\nAutoRefreshLookupPeriod=5\n"));

    for (unsigned uid = 1001; uid <= 1004; ++uid)
        EXPECT_EQ(answersAs(uid, adds("slow-" + std::to_string(uid) + "-", 8)), std::vector<std::string>(8, "OK"));
    EXPECT_EQ(asUser(1001, "MANUAL HUB ADD,one-more.example:7575"), kUserShareFull);
    EXPECT_EQ(asUser(1005, "MANUAL HUB ADD,first.example:7575"), kUsersShareFull);
    ASSERT_TRUE(nameService.queried(10s));
    EXPECT_EQ(asRoot("MANUAL HUB ADD,root-hub.example:" + std::to_string(port)), "OK");
    for (int unused = 1; unused <= 31; ++unused)
        EXPECT_EQ(asRoot("MANUAL HUB ADD,127.0.0.1:" + std::to_string(unused)), "OK") << unused;
    EXPECT_EQ(asRoot("MANUAL HUB ADD,127.0.0.1:32"), kListFull);

    if (GetParam().restart) {
        ASSERT_NO_FATAL_FAILURE(restartClient());
    }
    // The look-ups: root's server is dialled within a refresh, the users' names wait.
    EXPECT_TRUE(waitUntil([&] { return contains(control("SERVER INFO,root hub"), "STATE: Logged in"); }, 15s))
        << logOfThisRun();
    EXPECT_TRUE(contains(logOfThisRun(), "look-ups of servers that users added are under way already"))
        << logOfThisRun();
    EXPECT_FALSE(contains(logOfThisRun(), " look-ups are under way already")) << "an administrator's look-up was refused";
    // The list's places: the users' share is still full, and root's room is the rest.
    EXPECT_EQ(asUser(1006, "MANUAL HUB ADD,first.example:7575"), kListFull);
    EXPECT_EQ(asRoot("MANUAL HUB REMOVE,127.0.0.1:31"), "OK");
    EXPECT_TRUE(waitUntil([] { return !contains(asRoot("MANUAL HUB LIST"), "127.0.0.1:31\n"); }));
    EXPECT_EQ(asUser(1006, "MANUAL HUB ADD,first.example:7575"), kUsersShareFull);
    EXPECT_EQ(asRoot("MANUAL HUB ADD,127.0.0.1:32"), "OK");
}

INSTANTIATE_TEST_SUITE_P(Runs, SharesAcrossRuns, testing::Values(Case{"SameRun", false}, Case{"AfterARestart", true}),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A user other than root removes entries that such users added, its own or another's, but
// neither the configuration file's nor root's; REMOVE ALL from it leaves those two.
TEST_F(ServerListShares, UsersRemoveOnlyEntriesThatUsersAdded)
{
    ASSERT_NO_FATAL_FAILURE(startClient("[Settings]\nManualHubs=127.0.0.1:1\n"));
    EXPECT_EQ(asRoot("MANUAL HUB ADD,127.0.0.1:2"), "OK");
    EXPECT_EQ(asUser(65534, "MANUAL HUB ADD,127.0.0.1:3"), "OK");
    EXPECT_EQ(asUser(1001, "MANUAL HUB ADD,127.0.0.1:4"), "OK");
    EXPECT_EQ(asUser(1001, "MANUAL HUB ADD,127.0.0.1:5"), "OK");
    const std::string everyEntry = "127.0.0.1:1\n127.0.0.1:2\n127.0.0.1:3\n127.0.0.1:4\n127.0.0.1:5\n";
    ASSERT_TRUE(waitUntil([&] { return asRoot("MANUAL HUB LIST") == everyEntry; })) << asRoot("MANUAL HUB LIST");

    const struct {
        const char* request;
        const char* answer;
        const char* listAfter;
    } rows[] = {
        {"MANUAL HUB REMOVE,127.0.0.1:1", "ERROR: Permission denied", "127.0.0.1:1\n127.0.0.1:2\n127.0.0.1:3\n127.0.0.1:4\n127.0.0.1:5\n"},
        {"MANUAL HUB REMOVE,127.0.0.1:2", "ERROR: Permission denied", "127.0.0.1:1\n127.0.0.1:2\n127.0.0.1:3\n127.0.0.1:4\n127.0.0.1:5\n"},
        {"MANUAL HUB REMOVE,127.0.0.1:4", "OK", "127.0.0.1:1\n127.0.0.1:2\n127.0.0.1:3\n127.0.0.1:5\n"},
        {"MANUAL HUB REMOVE ALL", "OK", "127.0.0.1:1\n127.0.0.1:2\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.request);
        EXPECT_EQ(asUser(65534, row.request), row.answer);
        EXPECT_TRUE(waitUntil([&] { return asRoot("MANUAL HUB LIST") == row.listAfter; })) << asRoot("MANUAL HUB LIST");
    }
    EXPECT_EQ(asRoot("MANUAL HUB REMOVE ALL"), "OK");
    EXPECT_TRUE(waitUntil([] { return asRoot("MANUAL HUB LIST").empty(); })) << asRoot("MANUAL HUB LIST");
}
