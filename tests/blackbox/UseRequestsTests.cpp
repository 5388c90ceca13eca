// Several use requests out at once, as a user meets them with servers that answer late or
// never: a use still waiting for its server holds back no other device's, the first device
// bound is presented, and one bound after it goes straight back to its server.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "ServedClient.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kUseDevice = fakeserver::kUseDevice;
constexpr std::uint8_t kStopUsingDevice = fakeserver::kStopUsingDevice;
const std::string kTimeout = "FAILED: API Timeout 3 sec";

// vendor 1d6b; the product id tells the host's report which device it saw.
std::string device(int address, const std::string& pid, const std::string& extra = "")
{
    return "address=" + std::to_string(address) + ",vid=1d6b,pid=" + pid + ",product=Dev" + pid + extra;
}

double secondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

std::future<std::string> useLater(const std::string& address)
{
    return std::async(std::launch::async, [address] { return control("USE," + address); });
}

} // namespace

// The device whose server never answers: its USE times out, the other device's USE is
// answered and presented, and STOP USING of the unanswered one goes to its server as for any
// device that this client does not hold (an administrator's client asks the server), which
// answers it with the time-out text, as no state of the device changes.
TEST(UseRequests, AServerThatNeverAnswersHoldsBackNoOtherDevice)
{
    struct Case {
        const char* name;
        bool sameServer; // the answered device on the silent device's server
    };
    for (const Case test : {Case{"another server", false}, Case{"the same server", true}}) {
        SCOPED_TRACE(test.name);
        const std::string silent = device(1, "0104", ",answer-use=never");
        const std::string answered = device(2, "0105");
        ServedClient served("FAKE-A", test.sameServer ? std::vector{silent, answered} : std::vector{silent});
        ServedServer* other = test.sameServer ? nullptr : &served.addServer("FAKE-B", "hostb", {answered});
        served.startClient();
        const std::string answeredAddress = test.sameServer ? "fakehost.2" : "hostb.2";
        fakeserver::DeviceModel& answeredModel = other ? *other->model : *served.model;
        ASSERT_TRUE(waitUntil([&] { return contains(served.control("LIST"), "(" + answeredAddress + ")"); }))
            << served.log();

        EXPECT_EQ(served.control("USE,fakehost.1"), kTimeout);
        ASSERT_TRUE(served.arrivals->waitFor(kUseDevice)) << served.log();
        EXPECT_EQ(served.control("USE," + answeredAddress), "OK") << served.log();
        EXPECT_TRUE(answeredModel.waitUntilBound(2, 5s)) << served.log();
        EXPECT_TRUE(waitUntil([&] { return contains(readFile(served.dir.file("host.txt")), "exercise done"); }))
            << served.log();
        EXPECT_TRUE(contains(readFile(served.dir.file("host.txt")), "pid=0105"));

        EXPECT_EQ(served.control("STOP USING,fakehost.1"), kTimeout);
        const auto stop = served.arrivals->waitFor(kStopUsingDevice);
        ASSERT_TRUE(stop);
        EXPECT_EQ(stop->address(), 1u);
        EXPECT_EQ(served.arrivals->count(kStopUsingDevice), 1u) << "the presented device stays";
        EXPECT_TRUE(contains(readFile(served.dir.file("host.txt")), "exercise done"));
        EXPECT_FALSE(contains(readFile(served.dir.file("host.txt")), "disconnected"));
        EXPECT_FALSE(contains(served.log(), "Please stop using the device first")) << served.log();
    }
}

// Auto-use asks for every free device at once, whether its settings were on from the start
// or AUTO USE ALL switched them on; servers that never answer hold none of them back.
TEST(UseRequests, AutoUseAllAsksForEveryFreeDeviceAtOnce)
{
    struct Case {
        const char* name;
        bool onAtStart;
    };
    for (const Case test : {Case{"on at start", true}, Case{"AUTO USE ALL", false}}) {
        SCOPED_TRACE(test.name);
        ServedClient served("FAKE-A", {device(1, "0104", ",answer-use=never"), device(2, "0105", ",answer-use=never")});
        ServedServer& second = served.addServer("FAKE-B", "hostb", {device(3, "0106", ",answer-use=never")});
        served.startClient(test.onAtStart ? "[AutoShare]\nAll=1\n" : "");
        if (!test.onAtStart) {
            ASSERT_TRUE(waitUntil([&] {
                const std::string list = served.control("LIST");
                return contains(list, "(fakehost.2)") && contains(list, "(hostb.3)");
            }));
            EXPECT_EQ(served.control("AUTO USE ALL"), "OK");
        }
        const Clock::time_point start = Clock::now();
        const auto first = served.arrivals->waitFor(kUseDevice, 0);
        const auto next = served.arrivals->waitFor(kUseDevice, 1);
        const auto third = second.arrivals->waitFor(kUseDevice, 0);
        ASSERT_TRUE(first && next && third) << served.log();
        EXPECT_EQ(first->address() + next->address(), 3u);
        EXPECT_EQ(third->address(), 3u);
        for (const auto& use : {first, next, third})
            EXPECT_LT(secondsBetween(start, use->at), 2.0);
        EXPECT_FALSE(contains(served.log(), "Please stop using the device first")) << served.log();
    }
}

// Two servers that answer late: the device bound first is presented whichever USE came first;
// the other goes back to its server within a second of its bind, and the presented one is
// never asked back and goes on working.
TEST(UseRequests, TheFirstDeviceBoundIsPresentedAndTheNextGoesBack)
{
    struct Case {
        const char* name;
        int delayA; // ms
        int delayB;
    };
    for (const Case test : {Case{"A first", 1000, 4000}, Case{"B first", 4000, 1000}}) {
        SCOPED_TRACE(test.name);
        ServedClient served("FAKE-A", {device(1, "0104", ",answer-use=" + std::to_string(test.delayA))});
        ServedServer& serverB = served.addServer("FAKE-B", "hostb", {device(2, "0105", ",answer-use=" + std::to_string(test.delayB))});
        served.startClient("[Events]\nonClientAfterBind.FAKE-A=echo A >> " + served.dir.file("after") +
                           "\nonClientAfterBind.FAKE-B=echo B >> " + served.dir.file("after") + "\n");
        ASSERT_TRUE(waitUntil([&] {
            const std::string list = served.control("LIST");
            return contains(list, "(fakehost.1)") && contains(list, "(hostb.2)");
        }));
        const bool aFirst = test.delayA < test.delayB;
        ArrivalLog& presentedArrivals = aFirst ? *served.arrivals : *serverB.arrivals;
        ArrivalLog& releasedArrivals = aFirst ? *serverB.arrivals : *served.arrivals;
        const int releasedDelay = aFirst ? test.delayB : test.delayA;

        auto useA = useLater("fakehost.1");
        auto useB = useLater("hostb.2");
        const std::string answerA = useA.get();
        const std::string answerB = useB.get();
        EXPECT_EQ(aFirst ? answerA : answerB, "OK");
        EXPECT_EQ(aFirst ? answerB : answerA, kTimeout) << "answered after 3 s";

        const auto asked = releasedArrivals.waitFor(kUseDevice);
        const auto released = releasedArrivals.waitFor(kStopUsingDevice);
        ASSERT_TRUE(asked && released) << served.log();
        const double afterBind = secondsBetween(asked->at, released->at) - releasedDelay / 1000.0;
        EXPECT_GE(afterBind, -0.1);
        EXPECT_LT(afterBind, 1.0);
        EXPECT_TRUE(waitUntil([&] { return !(aFirst ? serverB.model : served.model)->holder(aFirst ? 2 : 1); }));

        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(presentedArrivals.count(kStopUsingDevice), 0u);
        const std::string seen = readFile(served.dir.file("host.txt"));
        EXPECT_TRUE(contains(seen, aFirst ? "pid=0104" : "pid=0105")) << seen;
        EXPECT_FALSE(contains(seen, aFirst ? "pid=0105" : "pid=0104")) << seen;
        EXPECT_TRUE(waitUntil([&] { return contains(readFile(served.dir.file("host.txt")), "exercise done"); }))
            << served.log();
        EXPECT_FALSE(contains(readFile(served.dir.file("host.txt")), "disconnected"));
        EXPECT_TRUE(waitUntil([&] { return readFile(served.dir.file("after")) == (aFirst ? "A\n" : "B\n"); }))
            << readFile(served.dir.file("after"));
        EXPECT_TRUE(contains(served.log(), "is bound while device")) << served.log();
    }
}

// What a failed bind of an auto-used device does (a retry after the retry delay, or its
// auto-use switched off) happens while another device's use is outstanding at a server that
// never answers.
TEST(UseRequests, AFailedBindIsRetriedOrSwitchesAutoUseOffBesideAPendingUse)
{
    struct Case {
        const char* name;
        const char* refuse; // the server's result code
        bool retried;
        const char* settingsAfter; // in the configuration file afterwards
    };
    const Case cases[] = {
        {"server error", "-1", true, "All=1"},
        {"in use elsewhere", "-9", false, "All=0"},
        {"not authorised", "-4", false, "FAKE-B.261.7531.2=0"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // The failure comes half a second after its request, while the silent server's
        // device, auto-used by a key of its own, is pending.
        ServedClient served("FAKE-A", {device(1, "0104", ",answer-use=never")});
        ServedServer& failing = served.addServer(
            "FAKE-B", "hostb", {device(2, "0105", std::string(",answer-use=500,refuse=") + test.refuse)});
        served.startClient("[AutoShare]\nAll=1\nFAKE-A.260.7531.1=1\n[General]\nRetryAutoUseDelaySec=1\n");
        const auto pending = served.arrivals->waitFor(kUseDevice);
        const auto first = failing.arrivals->waitFor(kUseDevice);
        ASSERT_TRUE(pending && first) << served.log();
        EXPECT_LT(secondsBetween(first->at, pending->at), 0.5) << "pending before the failure";
        if (test.retried) {
            const auto retry = failing.arrivals->waitFor(kUseDevice, 1);
            ASSERT_TRUE(retry) << served.log();
            EXPECT_GE(secondsBetween(first->at, retry->at), 0.9);
            EXPECT_TRUE(contains(served.log(), "Retrying to use device at address 2 on server")) << served.log();
        } else {
            std::this_thread::sleep_for(2s);
            EXPECT_EQ(failing.arrivals->count(kUseDevice), 1u);
        }
        EXPECT_TRUE(waitUntil([&] { return contains(readFile(served.configFile()), test.settingsAfter); }))
            << readFile(served.configFile());
        EXPECT_TRUE(contains(readFile(served.configFile()), "FAKE-A.260.7531.1=1")) << "the pending one's own";
        EXPECT_EQ(served.arrivals->count(kUseDevice), 1u);
        EXPECT_FALSE(contains(served.log(), "Please stop using the device first")) << served.log();
    }
}

// A server that asks for a device many times a second while every bind of it fails runs its
// hooks and a use request only once per retry delay, and its lines stay few; the user's own
// USE of the device is not held back by it.
TEST(UseRequests, AServerAskingAgainAndAgainForAFailingDeviceIsHeldToTheRetryDelay)
{
    struct Case {
        const char* name;
        std::uint8_t type; // the server's request
    };
    for (const Case test : {Case{"request-use", 67}, Case{"send-to-gadget", 91}}) {
        SCOPED_TRACE(test.name);
        ServedClient served("FAKE-A", {device(1, "0104", ",refuse=-1")});
        const std::string journal = served.dir.file("journal");
        served.startClient("[Events]\nonClientBeforeBind.FAKE-A=echo run >> " + journal + "\n");
        ASSERT_TRUE(waitUntil([&] { return contains(served.control("LIST"), "(fakehost.1)"); }));
        const std::size_t linesBefore = std::ranges::count(served.log(), '\n');

        fakeserver::Message request = fakeserver::makeMessage(test.type, {});
        fakeserver::writeU32(request.bytes, fakeserver::kDeviceAddressOffset, 1);
        const Clock::time_point start = Clock::now();
        while (Clock::now() - start < 10s) {
            served.sendToClient(request);
            std::this_thread::sleep_for(40ms);
        }
        std::this_thread::sleep_for(500ms);
        const std::size_t runs = std::ranges::count(readFile(journal), '\n');
        const std::size_t uses = served.arrivals->count(kUseDevice);
        // One at once, then one after each 2 s of the default delay.
        EXPECT_GE(runs, 3u);
        EXPECT_LE(runs, 7u);
        EXPECT_LE(uses, runs);
        EXPECT_GE(uses + 1, runs) << "only the last run's use may still be on its way";
        const std::string log = served.log();
        const std::size_t lines = std::ranges::count(log, '\n') - linesBefore;
        EXPECT_LT(lines, 60u) << log;
        EXPECT_TRUE(contains(log, "held back until the retry delay has passed")) << log;

        // The user's own USE goes to the server at once, and fails as the server says.
        const Clock::time_point asked = Clock::now();
        EXPECT_EQ(served.control("USE,fakehost.1"), "FAILED: Error");
        const auto use = served.arrivals->waitFor(kUseDevice, uses);
        ASSERT_TRUE(use) << served.log();
        EXPECT_LT(secondsBetween(asked, use->at), 1.0);
    }
}
