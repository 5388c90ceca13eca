// The delayed actions of the device side as outside requests reach them: however often they
// are asked for, one device has one action of a kind waiting, on the one timer thread.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>

#include "DeviceTestSupport.h"
#include "app/service/DeviceCommands.h"
#include "support/WaitUntil.h"

using namespace devicetest;
using namespace std::chrono_literals;

namespace {

std::size_t threadCount()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

const DeviceId kDevice{1, 4};

// Connection 1 of server SER offers device 4, free, and auto-use is on for everything.
class DelayedActionsTest : public testing::Test {
public: // the cases of the table reach the fixture

    DelayedActionsTest()
    {
        side.application.values["/AutoShare/All"] = "1";
        side.addConnection(1, {deviceEvent(1, 4, 1)});
        commands.bindEventHandlers(true);
    }
    ~DelayedActionsTest() override
    {
        side.timer.stop();
        commands.bindEventHandlers(false);
    }

    void offerFree()
    {
        postPayloadEvent(EVT_DEVICE_STATE, deviceEvent(1, 4, 1));
        dispatch();
    }

    DeviceSide side;
    DeviceCommands commands{side.application, side.records, side.timer, [] {}};
};

TEST_F(DelayedActionsTest, ManyRequestsForOneDeviceLeaveOneActionOnOneThread)
{
    const struct {
        const char* name;
        std::function<void(DelayedActionsTest&)> prepare;
        std::function<void(DelayedActionsTest&)> request;
    } cases[] = {
        {"power cycle", [](DelayedActionsTest&) {},
         [](DelayedActionsTest&) {
             postPayloadEvent(EVT_POWER_CYCLE_PORT, qualified(kDevice));
             dispatch();
         }},
        {"auto-use delay", [](DelayedActionsTest& t) { t.side.application.values["/General/AutoUseDelaySec"] = "100"; },
         [](DelayedActionsTest& t) { t.offerFree(); }},
        {"kicked delay", [](DelayedActionsTest& t) { t.side.application.values["/General/AutoUseDelaySec"] = "0"; },
         [](DelayedActionsTest& t) {
             t.side.records.kickedDevices().add(qualified(kDevice));
             t.offerFree();
         }},
        {"bind retry", [](DelayedActionsTest& t) { t.side.application.values["/General/RetryAutoUseDelaySec"] = "100"; },
         [](DelayedActionsTest&) {
             BindAckEvent ack(kDevice, 1); // the server's error: tried again later
             postPayloadEvent(EVT_BIND_ACK, ack);
             dispatch();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DelayedActionsTest& t = *this;
        c.prepare(t);
        const std::size_t before = threadCount();
        const bool timerWasRunning = side.timer.threadStarted();
        for (int i = 0; i < 200; ++i)
            c.request(t);
        EXPECT_EQ(side.timer.pendingCount(), 1u);
        EXPECT_EQ(threadCount(), before + (timerWasRunning ? 0 : 1));
        EXPECT_TRUE(side.timer.threadStarted());
        // The next case starts with nothing waiting.
        side.timer.takePending(DelayedAction::powerOn);
        side.timer.takePending(DelayedAction::autoUse);
        side.timer.takePending(DelayedAction::kickedUse);
        side.timer.takePending(DelayedAction::bindRetry);
    }
}

TEST_F(DelayedActionsTest, ManyPowerCyclesEndWithOnePowerOnAfterTheLast)
{
    EventRecorder recorder({EVT_PORT_POWER_CONTROL});
    for (int i = 0; i < 50; ++i) {
        postPayloadEvent(EVT_POWER_CYCLE_PORT, qualified(kDevice));
        dispatch();
    }
    ASSERT_TRUE(waitForEvent(recorder, EVT_PORT_POWER_CONTROL, 10, 51));
    dispatch();
    const auto power = recorder.payloads<PortPowerControlPayload>(EVT_PORT_POWER_CONTROL);
    ASSERT_EQ(power.size(), 51u);
    EXPECT_EQ(power.back().on, 1);
}

void answerPortPower(DeviceId device)
{
    PortPowerControlAckPayload ack(device, 0);
    postPayloadEvent(EVT_PORT_POWER_CONTROL_ACK, ack);
    dispatch();
}

// The exit switches a port still off on at once and goes on when the server has answered
// every request for it; a power cycle asked for after that does not start.
TEST_F(DelayedActionsTest, AtExitAPortStillOffIsSwitchedOnFirst)
{
    EventRecorder recorder({EVT_PORT_POWER_CONTROL});
    postPayloadEvent(EVT_POWER_CYCLE_PORT, qualified(kDevice));
    dispatch();
    std::atomic<bool> next{false};
    commands.finishPowerCycles([&] { next = true; });
    dispatch();
    auto power = recorder.payloads<PortPowerControlPayload>(EVT_PORT_POWER_CONTROL);
    ASSERT_EQ(power.size(), 2u);
    EXPECT_EQ(power[1].on, 1);
    EXPECT_EQ(side.timer.pendingCount(), 1u); // the wait for the answers
    answerPortPower(kDevice);                 // the power-off's answer
    EXPECT_FALSE(next);
    answerPortPower(kDevice); // the power-on's
    EXPECT_TRUE(next);
    EXPECT_EQ(side.timer.pendingCount(), 0u);

    postPayloadEvent(EVT_POWER_CYCLE_PORT, qualified(kDevice));
    dispatch();
    EXPECT_EQ(recorder.count(EVT_PORT_POWER_CONTROL), 2u);
    EXPECT_EQ(side.timer.pendingCount(), 0u);
}

TEST_F(DelayedActionsTest, AtExitWithNoPortOffTheExitGoesOnAtOnce)
{
    bool next = false;
    commands.finishPowerCycles([&] { next = true; });
    EXPECT_TRUE(next);
}

// A server that does not answer holds the exit up for a moment only.
TEST_F(DelayedActionsTest, AtExitAServerThatDoesNotAnswerHoldsTheExitAMoment)
{
    postPayloadEvent(EVT_POWER_CYCLE_PORT, qualified(kDevice));
    dispatch();
    std::atomic<bool> next{false};
    const auto start = std::chrono::steady_clock::now();
    commands.finishPowerCycles([&] { next = true; });
    ASSERT_TRUE(testsupport::waitUntil([&] { return next.load(); }, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
}

// Without the timer's thread a power cycle does not start, so the port is not left off.
TEST(DelayedActionsWithoutThread, APowerCycleThatCannotWaitDoesNotSwitchOff)
{
    DeviceSide side;
    side.addConnection(1, {deviceEvent(1, 4, 1)});
    ActionTimer failing([](std::thread&, std::function<void()>) { return EAGAIN; });
    DeviceCommands commands{side.application, side.records, failing, [] {}};
    commands.bindEventHandlers(true);
    EventRecorder recorder({EVT_PORT_POWER_CONTROL});
    CapturedLog log;
    postPayloadEvent(EVT_CUSTOM_EVENT, AddressConnIdStringPayload(kDevice, "power_cycle_port"));
    dispatch();
    EXPECT_EQ(recorder.count(EVT_PORT_POWER_CONTROL), 0u);
    EXPECT_TRUE(log.containsPart("Cannot start the delayed-action thread"));
    postPayloadEvent(EVT_CUSTOM_EVENT, AddressConnIdStringPayload(kDevice, "port=on"));
    dispatch();
    EXPECT_EQ(recorder.count(EVT_PORT_POWER_CONTROL), 1u); // the client goes on
    commands.bindEventHandlers(false);
}

} // namespace
