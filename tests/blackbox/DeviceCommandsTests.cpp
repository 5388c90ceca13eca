// Device commands and client hooks as a user drives them: CUSTOM EVENT words reach the fake
// server as its messages, hooks run through /bin/sh around a bind and a release, and a
// server's texts never reach a shell.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ControlChannel.h"
#include "ServedClient.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kPortPower = fakeserver::kPortPowerControl;
constexpr std::uint8_t kServerDeviceEvent = 47;
constexpr std::uint8_t kClaimPort = 83;

const std::string kLoopback = "address=1,vid=1d6b,pid=0104,product=Loopback";

std::uint32_t powerSwitch(const ArrivalLog::Arrival& arrival)
{
    return fakeserver::readU32(arrival.message.payload(), 0);
}

class DeviceCommands : public testing::Test {
protected:
    void start(const std::string& serial, const std::string& settings = "")
    {
        served = std::make_unique<ServedClient>(serial, std::vector<std::string>{
                                                            kLoopback, "address=2,vid=1d6b,pid=0105,power-result=-5"});
        served->startClient(settings);
        ASSERT_TRUE(waitUntil([&] { return contains(served->control("LIST"), "(fakehost.2)"); })) << served->log();
    }

    std::string journal() const { return served->dir.file("journal"); }

    std::unique_ptr<ServedClient> served;
};

TEST_F(DeviceCommands, WordsReachTheServerAsItsRequests)
{
    start("FAKE-C");
    const auto cycled = Clock::now();
    EXPECT_EQ(served->control("CUSTOM EVENT,fakehost.1,power_cycle_port"), "OK");
    const auto off = served->arrivals->waitFor(kPortPower);
    const auto on = served->arrivals->waitFor(kPortPower, 1);
    ASSERT_TRUE(off && on) << served->log();
    EXPECT_EQ(off->address(), 1u);
    EXPECT_EQ(powerSwitch(*off), 0u);
    EXPECT_EQ(on->address(), 1u);
    EXPECT_EQ(powerSwitch(*on), 1u);
    EXPECT_GE(std::chrono::duration<double>(on->at - cycled).count(), 1.9);

    EXPECT_EQ(served->control("CUSTOM EVENT,fakehost.1,claim_port"), "OK");
    const auto claim = served->arrivals->waitFor(kClaimPort);
    ASSERT_TRUE(claim) << served->log();
    EXPECT_EQ(claim->address(), 1u);

    // Only the exact lower-case words switch the port; anything else is the server's event.
    for (const char* text : {"Port=on", "reset $VENDOR_ID$.$PRODUCT_ID$ at $ADDRESS$"})
        EXPECT_EQ(served->control(std::string("CUSTOM EVENT,fakehost.1,") + text), "OK");
    const auto event = served->arrivals->waitFor(kServerDeviceEvent);
    const auto filled = served->arrivals->waitFor(kServerDeviceEvent, 1);
    ASSERT_TRUE(event && filled) << served->log();
    EXPECT_EQ(event->text(), "Port=on");
    EXPECT_EQ(filled->text(), "reset 1d6b.0104 at $ADDRESS$");

    // The server refuses to switch device 2's port: the client says so.
    EXPECT_EQ(served->control("CUSTOM EVENT,fakehost.2,port=off"), "OK");
    const auto refused = served->arrivals->waitFor(kPortPower, 2);
    ASSERT_TRUE(refused) << served->log();
    EXPECT_EQ(refused->address(), 2u);
    EXPECT_EQ(powerSwitch(*refused), 0u);
    EXPECT_TRUE(waitUntil([&] {
        return contains(served->log(), "Error -5 switching port power, please see server log for more details");
    })) << served->log();
    EXPECT_EQ(served->arrivals->count(kPortPower), 3u);
}

// An ordinary user asks for power cycle after power cycle: the client's threads stay as they
// were, and the port ends switched on, 2 seconds after the last request.
TEST_F(DeviceCommands, ManyPowerCyclesKeepTheThreadsFlatAndEndWithThePortOn)
{
    start("FAKE-P");
    const pid_t pid = served->clientPid();
    const std::size_t before = threadsOf(pid);
    std::atomic<bool> sending{true};
    std::atomic<std::size_t> most{before};
    std::thread watcher([&] {
        while (sending) {
            most = std::max(most.load(), threadsOf(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    constexpr int kCycles = 400;
    const bool sent =
        answersAsNobody(std::vector<std::string>(kCycles, "CUSTOM EVENT,fakehost.1,power_cycle_port")).has_value();
    const auto last = Clock::now();
    sending = false;
    watcher.join();
    ASSERT_TRUE(sent) << served->log();
    // The timer's thread and the control connections still being reaped.
    EXPECT_LE(most.load(), before + 6) << "from " << before;

    const auto on = served->arrivals->waitFor(kPortPower, kCycles);
    ASSERT_TRUE(on) << served->log();
    EXPECT_EQ(powerSwitch(*on), 1u);
    EXPECT_GE(std::chrono::duration<double>(on->at - last).count(), 1.5);
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // nothing further comes
    EXPECT_EQ(served->arrivals->count(kPortPower), std::size_t(kCycles + 1));
}

// EXIT while a port is off for its power cycle: the client switches it on before it goes.
TEST_F(DeviceCommands, ExitDuringAPowerCycleSwitchesThePortOnFirst)
{
    start("FAKE-X");
    EXPECT_EQ(served->control("CUSTOM EVENT,fakehost.1,power_cycle_port"), "OK");
    const auto off = served->arrivals->waitFor(kPortPower);
    ASSERT_TRUE(off) << served->log();
    EXPECT_EQ(served->control("EXIT"), "OK");
    EXPECT_EQ(served->waitClientExit(std::chrono::seconds(30)), 0) << served->log();
    ASSERT_EQ(served->arrivals->count(kPortPower), 2u) << served->log();
    const auto on = served->arrivals->waitFor(kPortPower, 1);
    EXPECT_EQ(powerSwitch(*off), 0u);
    EXPECT_EQ(powerSwitch(*on), 1u);
    EXPECT_EQ(on->address(), 1u);
}

// Hooks from the configuration file and one set with CUSTOM EVENT, observed by what they
// write: every before-bind form, then the most specific after-bind form, then the release's.
TEST_F(DeviceCommands, HooksRunInOrderAroundBindingAndRelease)
{
    TempDir paths; // the journal's path is in the configuration the client starts with
    const auto hook = [&](const std::string& name, const std::string& word) {
        return name + "=echo " + word + " >> " + paths.file("journal") + "\n";
    };
    const std::string ahead = "[Events]\n" + hook("onClientBeforeBind.FAKE-H", "server-before") +
                              hook("onClientBeforeBind.1d6b.0104", "device-before") +
                              hook("onClientAfterBind.FAKE-H", "server-after") +
                              hook("onClientBeforeUnbind.FAKE-H", "before-release") +
                              hook("onClientAfterUnbind.1d6b.0104", "after-release");
    start("FAKE-H", ahead);
    const std::string set = "CUSTOM EVENT,fakehost.1,onClientAfterBind.$VENDOR_ID$.$PRODUCT_ID$.$ADDRESS$."
                            "$SERVER_SERIAL$=echo device-after >> " +
                            paths.file("journal");
    EXPECT_EQ(served->control(set), "OK");
    EXPECT_TRUE(waitUntil([&] {
        return contains(readFile(served->configFile()), "onClientAfterBind.1d6b.0104.1.FAKE-H=echo device-after");
    })) << readFile(served->configFile());

    EXPECT_EQ(served->control("USE,fakehost.1"), "OK") << served->log();
    EXPECT_EQ(served->control("STOP USING,fakehost.1"), "OK") << served->log();
    const std::string expected = "device-before\nserver-before\ndevice-after\nbefore-release\nafter-release\n";
    EXPECT_TRUE(waitUntil([&] { return readFile(paths.file("journal")) == expected; }))
        << readFile(paths.file("journal")) << served->log();
}

TEST_F(DeviceCommands, AServerSerialWithShellTextNeverReachesAShell)
{
    const std::string planted = "/tmp/planted";
    start("X$(touch " + planted + ");touch " + planted);
    const std::string hook = "onClientBeforeBind.$VENDOR_ID$.$PRODUCT_ID$";
    EXPECT_EQ(served->control("CUSTOM EVENT,fakehost.1," + hook + "=echo $SERVER_SERIAL$ >> " + journal()), "OK");
    EXPECT_TRUE(waitUntil([&] { return contains(served->log(), "Client hook " + hook + " refused"); }))
        << served->log();
    EXPECT_FALSE(contains(readFile(served->configFile()), "onClientBeforeBind")) << readFile(served->configFile());

    EXPECT_EQ(served->control("USE,fakehost.1"), "OK") << served->log();
    EXPECT_EQ(served->control("STOP USING,fakehost.1"), "OK") << served->log();
    EXPECT_FALSE(fileExists(planted));
    EXPECT_FALSE(fileExists(journal()));
}

} // namespace
