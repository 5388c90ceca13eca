#include "app/service/HookThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "support/CapturedLog.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

using testsupport::CapturedLog;
using testsupport::readFile;
using testsupport::TempDir;
using namespace std::chrono_literals;

namespace {

using Point = ClientHooks::Point;

// Runs whose hooks write their names into a journal, and the next steps that followed them
// with what the journal held at that moment.
class HookThreadTest : public testing::Test {
protected:
    // A run of one hook that notes `name`, once the file "go" exists when `held`.
    HookThread::Run run(Point point, std::uint32_t address, const std::string& name, bool held = false)
    {
        const std::string wait = held ? "while [ ! -e '" + dir.file("go") + "' ]; do sleep 0.02; done; " : "";
        const std::string command = "touch '" + dir.file("started") + "'; " + wait + "echo " + name + " >> '" +
                                    dir.file("journal") + "'";
        return {point, DeviceId{1, address}, {{"/Events/" + name, command}}, step(name)};
    }

    std::function<void()> step(const std::string& name)
    {
        return [this, name] {
            std::lock_guard<std::mutex> guard(lock);
            steps.push_back(name + " after " + readFile(dir.path / "journal"));
        };
    }

    std::vector<std::string> stepsTaken()
    {
        std::lock_guard<std::mutex> guard(lock);
        return steps;
    }

    bool started() const { return std::filesystem::exists(dir.path / "started"); }
    void letGo() const { testsupport::writeFile(dir.path / "go", ""); }

    TempDir dir;
    std::mutex lock;
    std::vector<std::string> steps;
    CapturedLog log; // takes the hook thread's records, to the end of the thread
    HookThread hooks;
};

// Runs go one at a time in the order asked, each next step once its own hooks have ended; a
// request like the device's latest unfinished one is answered by it.
TEST_F(HookThreadTest, RunsInOrderAndJoinsTheDevicesLatestRun)
{
    hooks.request(run(Point::beforeBind, 1, "use1", true));
    ASSERT_TRUE(testsupport::waitUntil([&] { return started(); }));
    hooks.request(run(Point::beforeBind, 1, "use1-again"));     // joins the running one
    hooks.request(run(Point::beforeBind, 2, "use2"));           // waits
    hooks.request(run(Point::beforeBind, 2, "use2-again"));     // joins the waiting one
    hooks.request(run(Point::beforeUnbind, 1, "release1"));     // another point
    hooks.request(run(Point::beforeBind, 1, "use1-later"));     // not joined: a release is between
    hooks.request({Point::afterUnbind, DeviceId{1, 3}, {}, step("no-hooks")}); // behind the others
    EXPECT_TRUE(stepsTaken().empty());
    letGo();

    const std::vector<std::string> expected = {
        "use1 after use1\n",
        "use2 after use1\nuse2\n",
        "release1 after use1\nuse2\nrelease1\n",
        "use1-later after use1\nuse2\nrelease1\nuse1-later\n",
        "no-hooks after use1\nuse2\nrelease1\nuse1-later\n",
    };
    EXPECT_TRUE(testsupport::waitUntil([&] { return stepsTaken().size() >= expected.size(); }));
    EXPECT_EQ(stepsTaken(), expected);
}

// With nothing waiting or running, a run without hooks has its next step at once, before the
// request returns.
TEST_F(HookThreadTest, RunWithoutHooksWhileIdleHasItsStepAtOnce)
{
    hooks.request({Point::beforeUnbind, DeviceId{1, 3}, {}, step("release")});
    EXPECT_EQ(stepsTaken(), std::vector<std::string>{"release after "});
}

// Behind a held hook, requests beyond the runs that may wait are refused: one line for each
// burst of refusals, and a new burst once a request has been taken again.
TEST_F(HookThreadTest, RefusalsBeyondTheWaitingRunsAreLoggedOncePerBurst)
{
    constexpr std::uint32_t kRunsThatMayWait = 256;
    const auto fillAndOverflow = [&](std::uint32_t firstAddress) {
        std::filesystem::remove(dir.path / "go");
        std::filesystem::remove(dir.path / "started");
        EXPECT_TRUE(hooks.request(run(Point::beforeBind, firstAddress, "held", true)));
        for (std::uint32_t i = 1; i < kRunsThatMayWait; ++i)
            EXPECT_TRUE(hooks.request(run(Point::beforeBind, firstAddress + i, "waiting")));
        for (std::uint32_t i = 0; i < 3; ++i)
            EXPECT_FALSE(hooks.request(run(Point::beforeBind, firstAddress + kRunsThatMayWait + i, "refused")));
        letGo();
    };
    const auto refusalLines = [&] {
        std::size_t lines = 0;
        for (const auto& record : log.records())
            lines += record.text.Contains("Too many client hooks are waiting");
        return lines;
    };

    fillAndOverflow(1);
    EXPECT_EQ(refusalLines(), 1u);
    ASSERT_TRUE(testsupport::waitUntil([&] { return stepsTaken().size() == kRunsThatMayWait; }, 30s));
    fillAndOverflow(1000);
    EXPECT_EQ(refusalLines(), 2u);
    ASSERT_TRUE(testsupport::waitUntil([&] { return stepsTaken().size() == 2 * kRunsThatMayWait; }, 30s));
}

// At exit the running hook ends at once, the waiting runs are dropped, and no next step is
// taken any more, neither for them nor for requests that come later.
TEST_F(HookThreadTest, StopEndsTheRunningHookAndDropsTheRest)
{
    HookThread::Run endless = run(Point::beforeBind, 1, "endless");
    endless.hooks[0].command = "touch '" + dir.file("started") + "'; sleep 60; echo endless >> '" +
                               dir.file("journal") + "'";
    hooks.request(std::move(endless));
    hooks.request(run(Point::beforeBind, 2, "waiting"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return started(); }));

    const auto asked = std::chrono::steady_clock::now();
    hooks.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
    hooks.request({Point::beforeUnbind, DeviceId{1, 3}, {}, step("later")});
    EXPECT_EQ(readFile(dir.path / "journal"), "");
    EXPECT_TRUE(stepsTaken().empty());
}

} // namespace
