// What a server sends cannot make the client hold more than a bounded amount of it: a text of
// megabytes is kept and logged cut to 4 KiB, a flood of large messages while the main thread
// may be busy stays within the connection's budget, and a flood of small ones writes a line of
// its kind at most once a second. Memory is read from /proc.
#include "BlackBoxTest.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

constexpr long kMemoryBound = 64L << 20;
constexpr int kServerMessage = 24;
constexpr int kServerNotice = 45;
constexpr int kStartServerAdmin = 55;

// A field of /proc/PID/status in bytes ("VmRSS", the peak "VmHWM").
long memoryOf(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1)) * 1024;
    }
    return -1;
}

std::string device(const std::string& product)
{
    return "address=1,vid=1d6b,pid=0104,product=" + product;
}

// A run of the letter that the fake server fills its payloads with, longer than any name.
const std::string kLetters(100, 'A');

class ServerDataBounds : public BlackBoxTest {
protected:
    void SetUp() override
    {
        // Freed blocks that the address sanitizer keeps back to catch late uses would count
        // as held here; a small quarantine keeps that check for the ordinary blocks.
        const char* options = std::getenv("ASAN_OPTIONS");
        setenv("ASAN_OPTIONS", (std::string(options ? options : "") + ":quarantine_size_mb=8").c_str(), 1);
    }

    // A fake server that keeps its hello until signalled, so that the client's memory can
    // be read before anything large arrives; its port.
    int startHeldServer(const std::string& hostName, const std::string& serial, const std::string& afterHello)
    {
        heldServer = &startFakeServer({"--tcp-port", "0", "--hostname", hostName, "--serial", serial, "--hold-hello",
                                       "--after-hello", afterHello, "--device", device("Flooded"), "--messages",
                                       dir.file(serial + ".messages")});
        EXPECT_TRUE(waitUntil([&] { return printedPort(*heldServer, "tcp") != 0; })) << heldServer->err();
        return printedPort(*heldServer, "tcp");
    }

    void startClient(const std::vector<int>& ports, const std::string& settings = "")
    {
        std::string hubs;
        for (int port : ports)
            hubs += (hubs.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(port);
        writeFile(client.configFile(), "[Settings]\nManualHubs=" + hubs + "\n" + settings);
        client.start();
        ASSERT_TRUE(client.logged(kControlReady, 30s)) << client.log();
    }

    // Waits until the held server has the client's login, then lets its hello go; the
    // client's memory just before.
    long releaseHello(const std::string& serial)
    {
        EXPECT_TRUE(waitUntil([&] { return contains(readFile(dir.file(serial + ".messages")), "type 0 "); }, 30s))
            << client.log();
        const long before = memoryOf(client.pid(), "VmRSS");
        heldServer->signal(SIGUSR1);
        return before;
    }

    ClientProcess* heldServer = nullptr;
};

// What a flood of 100,000 messages of one kind makes the client log: the line of its kind and
// the count of those left out. `afterHello` floods right after the hello; else the server
// follows the bind acknowledgement of its device with `afterBind`.
struct FloodCase {
    const char* name;
    std::string afterHello;
    std::string afterBind;
    std::string line;        // a part of each line the flood's messages write
    std::string countPrefix; // the start of the line of the count left out
};

class ServerFloods : public ServerDataBounds, public testing::WithParamInterface<FloodCase> {
protected:
    static constexpr std::uint64_t kFlood = 100000;
    static constexpr std::size_t kLogBound = 4096;

    // The flood's messages that the log accounts for: lines written plus counts left out.
    std::uint64_t accounted() const
    {
        std::uint64_t total = 0;
        std::istringstream log(client.log());
        for (std::string line; std::getline(log, line);) {
            const std::size_t count = line.find(GetParam().countPrefix);
            if (count != std::string::npos)
                total += std::stoull(line.substr(line.find(": ", count) + 2));
            else if (contains(line, GetParam().line))
                ++total;
        }
        return total;
    }
};

struct TextCase {
    const char* name;
    int type;
    std::uint32_t length;
};

class ServerTexts : public ServerDataBounds, public testing::WithParamInterface<TextCase> {};

} // namespace

// Eight texts of one letter: each one logged (one a second at most) is one line of at most
// 4 KiB and a little more.
TEST_P(ServerTexts, AreLoggedCutAndHeldCut)
{
    constexpr int kTexts = 8;
    const TextCase& text = GetParam();
    const int port = startHeldServer("texthost", "FAKE-T",
                                     std::to_string(text.type) + ":" + std::to_string(text.length) + ":" +
                                         std::to_string(kTexts));
    startClient({port});
    const long before = releaseHello("FAKE-T");

    const auto linesWithText = [&] {
        std::vector<std::string> lines;
        std::istringstream log(client.log());
        for (std::string line; std::getline(log, line);) {
            if (contains(line, kLetters))
                lines.push_back(line);
        }
        return lines;
    };
    // The device list follows the texts, so they have all been handled once it is listed.
    EXPECT_TRUE(waitUntil([] { return contains(control("LIST"), "Flooded (texthost.1)"); }, 30s)) << control("LIST");
    ASSERT_TRUE(waitUntil([&] { return !linesWithText().empty(); }, 30s)) << client.log().substr(0, 20000);
    EXPECT_LE(linesWithText().size(), std::size_t{kTexts});
    for (const std::string& line : linesWithText()) {
        EXPECT_LE(line.size(), 4096u + 200u);
        EXPECT_TRUE(contains(line, "AAA...")) << line.substr(0, 200);
    }
    const long grown = memoryOf(client.pid(), "VmHWM") - before;
    EXPECT_LT(grown, kMemoryBound) << grown;
}

INSTANTIATE_TEST_SUITE_P(Kinds, ServerTexts,
                         testing::Values(TextCase{"NoticeOf16MiB", kServerNotice, 16u << 20},
                                         TextCase{"NoticeOf64KiB", kServerNotice, 64u << 10},
                                         TextCase{"ServerMessageOf16MiB", kServerMessage, 16u << 20},
                                         TextCase{"ServerMessageOf64KiB", kServerMessage, 64u << 10}),
                         [](const testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

// 100,000 messages of one kind grow the log by a few lines, the connection still answers, and
// every one of them is accounted for once the server has gone.
TEST_P(ServerFloods, LogAFewLinesAndCountTheRest)
{
    const FloodCase& flood = GetParam();
    const std::string count = std::to_string(kFlood);
    std::size_t before = 0;
    ClientProcess* server = nullptr;
    if (!flood.afterHello.empty()) {
        const int port = startHeldServer("floodhost", "FAKE-F", flood.afterHello + ":" + count);
        server = heldServer;
        startClient({port});
        ASSERT_TRUE(waitUntil([&] { return contains(readFile(dir.file("FAKE-F.messages")), "type 0 "); }, 30s));
        before = client.log().size();
        releaseHello("FAKE-F");
        // The device list follows the flood, so the flood has been handled once it is listed.
        ASSERT_TRUE(waitUntil([] { return contains(control("LIST"), "Flooded (floodhost.1)"); }, 60s))
            << client.log().substr(0, 20000);
    } else {
        server = &startFakeServer({"--tcp-port", "0", "--hostname", "floodhost", "--serial", "FAKE-F", "--device",
                                   device("Flooded") + ",after-bind=" + flood.afterBind + ":" + count});
        ASSERT_TRUE(waitUntil([&] { return printedPort(*server, "tcp") != 0; })) << server->err();
        reportHost();
        startClient({printedPort(*server, "tcp")});
        ASSERT_TRUE(waitUntil([] { return contains(control("LIST"), "Flooded (floodhost.1)"); })) << client.log();
        before = client.log().size();
        EXPECT_EQ(control("USE,floodhost.1"), "OK");
        // The host's requests reach the server after the flood, so it is handled once the
        // host has enumerated the device.
        ASSERT_TRUE(waitUntil([&] { return contains(readFile(report()), "enumerated"); }, 60s)) << client.log();
    }
    EXPECT_LE(client.log().size() - before, kLogBound) << client.log().substr(before, 20000);
    EXPECT_TRUE(contains(control("LIST"), "(floodhost.1)")) << control("LIST");

    server->signal(SIGTERM);
    EXPECT_TRUE(waitUntil([&] { return accounted() == kFlood; }, 30s)) << accounted() << "\n" << client.log();
    EXPECT_LE(client.log().size() - before, kLogBound) << client.log().substr(before, 20000);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ServerFloods,
    testing::Values(FloodCase{"ShortDeviceStates", "16:1", "", "Message MSG_DEVICE_STATE on connection ",
                              "Messages too short for their type on connection "},
                    FloodCase{"TinyNotices", "45:34", "", "INFO  :AA", "Server notices on connection "},
                    FloodCase{"TinyServerMessages", "24:2", "", "INFO  :AA (127.0.0.1:",
                              "Server messages on connection "},
                    FloodCase{"UnknownDriverRepliesWhilePresenting", "", "21",
                              "Unhandled msg->type 21 coming back from server",
                              "Unhandled replies of the device presented: "}),
    [](const testing::TestParamInfo<FloodCase>& info) { return std::string(info.param.name); });

// One server floods the client with 256 MiB of large messages right after its hello while
// the client runs another server's before-bind hook (on the main thread, or not: either way
// the flood must not pile up); the flooding server's devices are listed afterwards.
TEST_F(ServerDataBounds, AFloodWhileTheMainThreadMayBeBusyStaysWithinTheBudget)
{
    const int hookPort = startListeningFakeServer(
        {"--tcp-port", "0", "--hostname", "hookhost", "--serial", "FAKE-H", "--device", device("Hooked")});
    const int floodPort = startHeldServer("floodhost", "FAKE-F", std::to_string(kStartServerAdmin) + ":" +
                                                                     std::to_string(8u << 20) + ":32");
    const std::string hookStarted = dir.file("hook-started");
    startClient({hookPort, floodPort},
                "[Events]\nonClientBeforeBind.FAKE-H=touch " + hookStarted + "; sleep 5\n");
    ASSERT_TRUE(waitUntil([] { return contains(control("LIST"), "Hooked (hookhost.1)"); })) << client.log();

    // Where the hook runs on the main thread, the use request may go unanswered in time.
    ClientProcess use({QNCLIENT_SIM_PATH, "-t", "USE,hookhost.1"});
    ASSERT_TRUE(waitUntil([&] { return fileExists(hookStarted); })) << client.log();
    const long before = releaseHello("FAKE-F");

    EXPECT_TRUE(use.waitExit(30s));
    EXPECT_TRUE(waitUntil([] { return contains(control("LIST"), "Flooded (floodhost.1)"); }, 60s))
        << control("LIST") << client.log();
    const long grown = memoryOf(client.pid(), "VmHWM") - before;
    EXPECT_LT(grown, kMemoryBound) << grown;
    // The flooded connection still carries requests: one device is used at a time.
    ASSERT_TRUE(waitUntil([] { return contains(control("LIST"), "In-use by you"); })) << control("LIST");
    EXPECT_EQ(control("STOP USING,hookhost.1"), "OK");
    ASSERT_TRUE(waitUntil([] { return !contains(control("LIST"), "In-use by you"); })) << control("LIST");
    EXPECT_EQ(control("USE,floodhost.1"), "OK") << client.log();
    EXPECT_TRUE(waitUntil([] { return contains(control("LIST"), "In-use by you"); })) << control("LIST");
}
