// Client hooks as a server and a user meet them: hooks run beside the service, which goes on
// answering, a hook that does not end runs no longer than its deadline or the client's exit,
// and a server cannot make the client run its hooks.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>
#include <vector>

#include "ControlChannel.h"
#include "ServedClient.h"
#include "fakeserver/DeviceMessages.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kLoopback = "address=1,vid=1d6b,pid=0104,product=Loopback";

std::string hookLine(const std::string& name, const std::string& command)
{
    return name + "=" + command + "\n";
}

class ClientHooks : public testing::Test {
protected:
    void start(const std::string& serial, const std::string& hooks)
    {
        served = std::make_unique<ServedClient>(serial, std::vector<std::string>{kLoopback});
        served->startClient("[Events]\n" + hooks);
        ASSERT_TRUE(waitUntil([&] { return contains(served->control("LIST"), "Loopback (fakehost.1)"); }))
            << served->log();
    }

    std::unique_ptr<ServedClient> served;
};

// A hook that does not end is stopped at its deadline, and the use request goes out after
// it; a hook that asks the client itself gets its answer, as the service answers meanwhile.
TEST_F(ClientHooks, HookThatDoesNotEndRunsAtMostTenSeconds)
{
    struct Case {
        std::string hook;
        bool overruns;
    };
    const Case cases[] = {{"sleep 60", true}, {std::string(QNCLIENT_SIM_PATH) + " -t VERSION", false}};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.hook);
        start("FAKE-D", hookLine("onClientBeforeBind.FAKE-D", test.hook));
        const auto asked = Clock::now();
        served->control("USE,fakehost.1");
        EXPECT_FALSE(served->control("VERSION").empty());
        EXPECT_TRUE(served->model->waitUntilBound(1, 14s)) << served->log();
        const double took = std::chrono::duration<double>(Clock::now() - asked).count();
        EXPECT_LT(took, 14.0) << served->log();
        EXPECT_EQ(contains(served->log(), "Hook /Events/onClientBeforeBind.FAKE-D did not end within 10 seconds"),
                  test.overruns)
            << served->log();
        if (test.overruns) {
            EXPECT_GE(took, 9.5);
        }
        served.reset();
    }
}

// A hook that notes its start and, 8 seconds later, its end in the journal.
std::string slowNote(const std::string& journal, const std::string& word)
{
    return "echo start-" + word + " >> " + journal + "; sleep 8; echo end-" + word + " >> " + journal;
}

// Two before-bind hooks of one device, by its vendor and product (which runs first) and by
// its server.
std::string twoSlowHooks(const std::string& serial, const std::string& journal)
{
    return hookLine("onClientBeforeBind.1d6b.0104", slowNote(journal, "device")) +
           hookLine("onClientBeforeBind." + serial, slowNote(journal, "server"));
}

std::vector<std::future<std::string>> askInParallel(const std::string& command, int times)
{
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < times; ++i)
        answers.push_back(std::async(std::launch::async, [command] { return control(command); }));
    return answers;
}

// Requests to use a device while its hooks run join them: each hook runs once, the server is
// asked once, after them, and the service answers all the while.
TEST_F(ClientHooks, HooksRunBesideTheServiceOnceForRequestsThatCameMeanwhile)
{
    TempDir paths;
    const std::string journal = paths.file("journal");
    const std::string ran = "start-device\nend-device\nstart-server\nend-server\n";
    start("FAKE-P", twoSlowHooks("FAKE-P", journal));
    auto uses = askInParallel("USE,fakehost.1", 4);

    Clock::duration slowest{};
    std::string ranWhenAsked;
    const auto until = Clock::now() + 40s;
    while (ranWhenAsked.empty() && Clock::now() < until) {
        const auto asked = Clock::now();
        EXPECT_EQ(rawSocketRequest("VERSION", true), "6.0.2"); // no control-mode process to start
        slowest = std::max(slowest, Clock::now() - asked);
        std::this_thread::sleep_for(100ms); // a user's pace, not a flood of requests
        // Read after the count: once the server was asked, both hooks had ended.
        if (served->arrivals->count(fakeserver::kUseDevice) != 0)
            ranWhenAsked = readFile(journal);
    }
    EXPECT_LT(slowest, 1s);
    EXPECT_EQ(ranWhenAsked, ran) << served->log();
    for (auto& use : uses)
        use.get();
    EXPECT_TRUE(served->model->waitUntilBound(1, 10s)) << served->log();

    const auto exiting = Clock::now();
    EXPECT_EQ(served->control("EXIT"), "OK");
    EXPECT_EQ(served->waitClientExit(12s), 0) << served->log();
    EXPECT_LT(Clock::now() - exiting, 12s);
    EXPECT_EQ(readFile(journal), ran);
    EXPECT_EQ(served->arrivals->count(fakeserver::kUseDevice), 1u);
}

// Requests to use other devices while one device's before-bind hook runs are not held back:
// each device's hook runs in its turn. The server is asked for the first device, whose hook
// ended first; by the time the others' hooks have ended it is in use, so they are refused then.
TEST_F(ClientHooks, UsesOfOtherDevicesWhileHooksRunRunTheirOwnHooksInTurn)
{
    struct Case {
        const char* name;
        int devices;
        std::chrono::milliseconds apart; // between one USE and the next
    };
    const Case cases[] = {{"two, 0.3 s apart", 2, 300ms}, {"four in parallel", 4, 0ms}};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        TempDir paths;
        const std::string journal = paths.file("journal");
        std::vector<std::string> devices;
        std::string hooks;
        for (int address = 1; address <= test.devices; ++address) {
            const std::string number = std::to_string(address);
            devices.push_back("address=" + number + ",vid=1d6b,pid=0104,product=Dev" + number);
            hooks += hookLine("onClientBeforeBind.1d6b.0104." + number + ".FAKE-O",
                              "echo " + number + " >> " + journal + "; sleep 1");
        }
        served = std::make_unique<ServedClient>("FAKE-O", devices);
        served->startClient("[Events]\n" + hooks);
        ASSERT_TRUE(waitUntil([&] { return contains(served->control("LIST"), "(fakehost." + std::to_string(test.devices) + ")"); }))
            << served->log();

        std::vector<std::future<std::string>> uses;
        for (int address = 1; address <= test.devices; ++address) {
            uses.push_back(std::async(std::launch::async, [address] { return control("USE,fakehost." + std::to_string(address)); }));
            std::this_thread::sleep_for(test.apart);
        }
        std::vector<std::string> answers;
        for (auto& use : uses)
            answers.push_back(use.get());
        EXPECT_EQ(std::count(answers.begin(), answers.end(), "OK"), 1) << served->log();
        EXPECT_EQ(std::count(answers.begin(), answers.end(), "FAILED: API Timeout 3 sec"), test.devices - 1);
        const std::size_t used = std::find(answers.begin(), answers.end(), "OK") - answers.begin() + 1;
        // Every device's hook ran once, the used one's first.
        ASSERT_TRUE(waitUntil([&] { return std::ranges::count(readFile(journal), '\n') == test.devices; }))
            << readFile(journal);
        EXPECT_EQ(readFile(journal).substr(0, readFile(journal).find('\n')), std::to_string(used));
        EXPECT_EQ(served->arrivals->count(fakeserver::kUseDevice), 1u);
        if (test.apart > 0ms) {
            EXPECT_EQ(used, 1u) << "the first USE's hook was running";
        }
        EXPECT_TRUE(contains(served->log(), "Please stop using the device first before trying to use another"));
        EXPECT_FALSE(contains(served->log(), "is bound while device")) << served->log();
        served.reset();
    }
}

// EXIT while a hook runs and another waits: the running one is stopped, the waiting one and
// the use request that was to follow them are dropped.
TEST_F(ClientHooks, ExitStopsTheRunningHookAndDropsTheWaitingOnes)
{
    TempDir paths;
    const std::string journal = paths.file("journal");
    start("FAKE-X", twoSlowHooks("FAKE-X", journal));
    auto uses = askInParallel("USE,fakehost.1", 1);
    ASSERT_TRUE(waitUntil([&] { return readFile(journal) == "start-device\n"; })) << served->log();

    const auto exiting = Clock::now();
    EXPECT_EQ(served->control("EXIT"), "OK");
    EXPECT_EQ(served->waitClientExit(12s), 0) << served->log();
    EXPECT_LT(Clock::now() - exiting, 12s);
    uses[0].get();
    EXPECT_EQ(readFile(journal), "start-device\n");
    EXPECT_EQ(served->arrivals->count(fakeserver::kUseDevice), 0u);
    EXPECT_TRUE(contains(served->log(), "Hook /Events/onClientBeforeBind.1d6b.0104 was stopped as the client exits"))
        << served->log();
}

// The answer to USE does not wait for the after-bind hook, and a hook holds none of the
// client's descriptors but 0, 1 and 2.
TEST_F(ClientHooks, AfterBindHookRunsAfterTheAnswerWithTheStandardDescriptorsOnly)
{
    TempDir paths;
    const std::string fds = paths.file("fds");
    start("FAKE-A", hookLine("onClientAfterBind.FAKE-A", "sleep 5; exec > " + fds + ".new; ls /proc/$$/fd; mv " + fds +
                                                            ".new " + fds));
    EXPECT_EQ(served->control("USE,fakehost.1"), "OK") << served->log();
    EXPECT_EQ(readFile(fds), "");
    EXPECT_TRUE(waitUntil([&] { return !readFile(fds).empty(); }, 15s)) << served->log();
    EXPECT_EQ(readFile(fds), "0\n1\n2\n");
}

TEST_F(ClientHooks, OnlyThisClientsOwnRequestsRunTheAfterHooks)
{
    TempDir paths; // the journal's path is in the configuration the client starts with
    const auto note = [&](const std::string& word) { return "echo " + word + " >> " + paths.file("journal"); };
    start("FAKE-U", hookLine("onClientBeforeBind.FAKE-U", note("before-bind")) +
                        hookLine("onClientAfterBind.FAKE-U", note("after-bind")) +
                        hookLine("onClientBeforeUnbind.FAKE-U", note("before-unbind")) +
                        hookLine("onClientAfterUnbind.FAKE-U", note("after-unbind")));
    const std::string once = "before-bind\nafter-bind\nbefore-unbind\nafter-unbind\n";
    const auto useAndRelease = [&](const std::string& expected) {
        EXPECT_EQ(served->control("USE,fakehost.1"), "OK") << served->log();
        EXPECT_EQ(served->control("STOP USING,fakehost.1"), "OK") << served->log();
        EXPECT_TRUE(waitUntil([&] { return readFile(paths.file("journal")) == expected; }))
            << readFile(paths.file("journal")) << served->log();
        EXPECT_TRUE(waitUntil([&] { return !contains(served->control("LIST"), "In-use by you"); }));
    };
    useAndRelease(once);

    // The server binds and releases the free device unasked.
    served->sendToClient(fakeserver::buildBindAck(1, fakeserver::kBindDone));
    served->sendToClient(fakeserver::buildUnbind(1, fakeserver::kUnbindDone));

    // Answers on one connection are handled in order: the real ones after those, so any hook
    // that those ran would be in the journal between the two rounds.
    useAndRelease(once + once);
}

} // namespace
