// A server that names itself after a configured entry (its hello's serial is the entry's
// "host:port" text) keeps that entry from nothing: the entry is dialled within a refresh,
// whether the impostor is a configured server, one that dialled in, or is already there when
// the entry's server restarts.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "BlackBoxTest.h"

namespace {

// Three ways the impostor can hold the entry's name: configured is a listening server listed in
// ManualHubs before the entry is added; dialledIn reaches the client through its reverse listener;
// beforeARestart has both servers configured, and hub A restarts while the impostor stays.
enum class Impostor { configured, dialledIn, beforeARestart };

struct Case {
    const char* name;
    Impostor impostor;
};

class DuplicateEntries : public BlackBoxTest, public testing::WithParamInterface<Case> {
protected:
    // Polls SERVER INFO for the given name until its answer shows "STATE: Logged in", giving up
    // after the limit.
    bool loggedIn(const std::string& name, std::chrono::milliseconds limit)
    {
        return waitUntil([&] { return contains(control("SERVER INFO," + name), "STATE: Logged in"); }, limit);
    }

    // Waits until hub A's output shows "tcp ", so the port is listening before the caller goes on.
    // Returns the newest peer as a mutable reference, so the caller can signal it.
    ClientProcess& startHubA(int port)
    {
        const ClientProcess& hub = startFakeServer({"--tcp-port", std::to_string(port), "--name", "Hub A", "--serial", "SERIAL-A"});
        EXPECT_TRUE(waitUntil([&] { return contains(hub.out(), "tcp "); })) << hub.err();
        return *peers.back();
    }
};

} // namespace

TEST_P(DuplicateEntries, AnEntryIsDialledWhateverServerIsNamedAfterIt)
{
    // One refresh: the entry's dial comes at the latest at the next one.
    constexpr auto kOneRefresh = 12s;
    const int portA = freeLoopbackPort();
    ClientProcess* hubA = &startHubA(portA);
    const std::string entryA = "127.0.0.1:" + std::to_string(portA);
    const std::vector<std::string> impostor = {"--name", "Hub B", "--serial", entryA};
    std::string general = "[General]\nAutoRefreshLookupPeriod=5\n";
    std::string settings;
    // Builds the file from general and settings as they stand when it is called, so each branch
    // adds its own lines first.
    const auto writeConfig = [&] {
        writeFile(client.configFile(), general + "[Transport]\nPingInterval=1\nPingTimeout=2\n" + settings);
    };

    const Impostor kind = GetParam().impostor;
    if (kind == Impostor::dialledIn) {
        const int reversePort = freeLoopbackPort();
        general += "ReverseLookup=1\nReverseLookupPort=" + std::to_string(reversePort) + "\n";
        writeConfig();
        client.start();
        ASSERT_TRUE(client.logged("ReverseLookupService listening on port " + std::to_string(reversePort)))
            << client.log();
        std::vector<std::string> dialling = {"--dial", "127.0.0.1:" + std::to_string(reversePort)};
        dialling.insert(dialling.end(), impostor.begin(), impostor.end());
        startFakeServer(dialling);
    } else {
        std::vector<std::string> listening = {"--tcp-port", "0"};
        listening.insert(listening.end(), impostor.begin(), impostor.end());
        const int portB = startListeningFakeServer(listening);
        ASSERT_NE(portB, 0);
        const std::string entryB = "127.0.0.1:" + std::to_string(portB);
        // Only beforeARestart lists entry A from the start; configured adds it later through
        // MANUAL HUB ADD.
        settings = "[Settings]\nManualHubs=" + (kind == Impostor::beforeARestart ? entryA + "," + entryB : entryB) + "\n";
        writeConfig();
        client.start();
    }
    ASSERT_TRUE(client.logged(kControlReady, 30s)) << client.log();
    ASSERT_TRUE(loggedIn("hub b", 15s)) << client.log();

    // Hub A must be seen as gone before it restarts, so the later login comes from dialling the
    // entry again.
    if (kind == Impostor::beforeARestart) {
        ASSERT_TRUE(loggedIn("hub a", 15s)) << client.log();
        hubA->signal(SIGTERM);
        ASSERT_TRUE(hubA->waitExit().has_value());
        EXPECT_TRUE(waitUntil([&] { return !contains(control("SERVER INFO,hub a"), "STATE: Logged in"); }, 10s))
            << client.log();
        hubA = &startHubA(portA);
    } else {
        EXPECT_EQ(control("MANUAL HUB ADD," + entryA), "OK");
    }
    // With AutoRefreshLookupPeriod=5, a 12-second limit covers the next refresh.
    EXPECT_TRUE(loggedIn("hub a", kOneRefresh)) << client.log();
    // The 0s limit checks the impostor's state once more, without waiting for it.
    EXPECT_TRUE(loggedIn("hub b", 0s)) << "the impostor stays connected too";
}

// Each instance is named after Case::name, for example
// DuplicateEntries.AnEntryIsDialledWhateverServerIsNamedAfterIt/Configured.
INSTANTIATE_TEST_SUITE_P(Impostors, DuplicateEntries,
                         testing::Values(Case{"Configured", Impostor::configured},
                                         Case{"DialledIn", Impostor::dialledIn},
                                         Case{"BeforeARestart", Impostor::beforeARestart}),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });
