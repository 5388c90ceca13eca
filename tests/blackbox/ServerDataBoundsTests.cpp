// What a server sends cannot make the client hold more than a bounded amount of it: a text of
// megabytes is kept and logged cut to 4 KiB, a flood of large messages while the main thread
// may be busy stays within the connection's budget, and so does a flood of tiny messages
// while the log holds the client up; a flood of small ones writes a line of its kind at most
// once a second, and a server keeps at most 1,024 devices however many it announces. Memory
// is read from /proc.
#include "BlackBoxTest.h"
#include "ServedClient.h"
#include "fakeserver/DeviceMessages.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr long kMemoryBound = 64L << 20;
constexpr int kDeviceState = 16;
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

// The client's log through a pipe that the test reads on the client's behalf into a plain
// file at the same path, so that the log reads as usual, and that it can stop reading: the
// pipe is then filled, and every thread of the client that logs waits until it reads on.
class StallableLog {
public:
    // Before the client starts, which opens `path` as its log.
    explicit StallableLog(std::string path) : path(std::move(path))
    {
        EXPECT_EQ(::mkfifo(this->path.c_str(), 0600), 0);
        reader = ::open(this->path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        filler = ::open(this->path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        thread = std::thread(&StallableLog::run, this);
    }
    ~StallableLog()
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            ending = true;
        }
        changed.notify_all();
        thread.join();
        ::close(reader);
        ::close(filler);
        ::close(copy);
    }

    // Whether the client writes into the pipe: it has logged once.
    bool taken() { return waitUntil([this] { return copying.load(); }, 30s); }

    void stall()
    {
        std::lock_guard<std::mutex> guard(lock);
        stalled = true;
        const std::string lineEnds(4096, '\n');
        while (::write(filler, lineEnds.data(), lineEnds.size()) > 0) {
        }
        while (::write(filler, "\n", 1) > 0) {
        }
    }

    void readOn()
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            stalled = false;
        }
        changed.notify_all();
    }

private:
    void run()
    {
        char bytes[65536];
        std::unique_lock<std::mutex> guard(lock);
        while (!ending) {
            if (stalled) {
                changed.wait(guard);
                continue;
            }
            guard.unlock();
            pollfd ready{reader, POLLIN, 0};
            ::poll(&ready, 1, 20);
            guard.lock();
            // A stall that came meanwhile reads nothing more.
            const ssize_t got = stalled ? 0 : ::read(reader, bytes, sizeof bytes);
            if (got > 0)
                copyOut(bytes, static_cast<std::size_t>(got));
            else if (!stalled) // nothing written yet
                changed.wait_for(guard, 20ms);
        }
    }

    // The client has the pipe open now: its path becomes the plain copy.
    void copyOut(const char* bytes, std::size_t size)
    {
        if (!copying) {
            ::unlink(path.c_str());
            copy = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            copying = true;
        }
        EXPECT_EQ(::write(copy, bytes, size), static_cast<ssize_t>(size));
    }

    const std::string path;
    int reader = -1;
    int filler = -1; // the test's own end, which fills the pipe
    int copy = -1;
    std::atomic<bool> copying{false};
    std::mutex lock;
    std::condition_variable changed;
    bool stalled = false;
    bool ending = false;
    std::thread thread;
};

// The bytes waiting in the receive queue of the client's socket to `port`: the client reads
// nothing of them while it holds the server back.
long receiveQueueTowards(pid_t pid, int port)
{
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
    std::string line;
    std::getline(table, line);
    char remote[16];
    std::snprintf(remote, sizeof remote, ":%04X", static_cast<unsigned>(port));
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, peer, state, queues;
        fields >> slot >> local >> peer >> state >> queues;
        if (peer.size() >= 5 && peer.substr(peer.size() - 5) == remote)
            return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return -1;
}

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

// The log outlives the client, which is stopped first.
class StalledLogBounds : public ServerDataBounds {
protected:
    std::unique_ptr<StallableLog> log;
};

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

// 200,000 header-only device states, each too short for its type, while the log holds up the
// client's threads: however many messages wait, they weigh on the connection's budget with
// their holding cost, so that memory grows by no more than the budget and a little; once the
// log reads on, every message is taken and the server's devices are listed.
TEST_F(StalledLogBounds, TinyMessagesWhileTheLogHoldsTheClientUpStayWithinTheBudget)
{
    constexpr long kBudget = 4L << 20;
    constexpr long kMargin = 2L << 20;
    const int port = startHeldServer("tinyhost", "FAKE-S", std::to_string(kDeviceState) + ":0:200000");
    writeFile(client.configFile(), "[Settings]\nManualHubs=127.0.0.1:" + std::to_string(port) + "\n");
    log = std::make_unique<StallableLog>(client.logFile());
    client.start();
    ASSERT_TRUE(log->taken());
    ASSERT_TRUE(client.logged(kControlReady, 30s)) << client.log();

    log->stall();
    const long before = releaseHello("FAKE-S");
    // Held back: bytes wait at the client's socket, and it takes none of them.
    long waiting = -1;
    auto since = std::chrono::steady_clock::now();
    const bool heldBack = waitUntil(
        [&] {
            const long now = receiveQueueTowards(client.pid(), port);
            if (now != waiting) {
                waiting = now;
                since = std::chrono::steady_clock::now();
            }
            return waiting > 0 && std::chrono::steady_clock::now() - since >= 300ms;
        },
        20s);
    const long grown = memoryOf(client.pid(), "VmRSS") - before;
    log->readOn();
    EXPECT_TRUE(heldBack);
    EXPECT_LT(grown, kBudget + kMargin) << grown;
    EXPECT_TRUE(waitUntil([] { return contains(control("LIST"), "Flooded (tinyhost.1)"); }, 60s))
        << control("LIST");
}

namespace {

// A device state whose texts fill their fields, so that each device the client keeps weighs
// what a server can make it weigh.
fakeserver::Message fullDeviceState(std::uint32_t address, const std::string& product)
{
    const auto filled = [](std::string text, std::size_t field) {
        text.resize(field, 'x');
        return text;
    };
    fakeserver::DeviceStateFields fields;
    fields.idVendor = 0x1d6b;
    fields.idProduct = 0x0104;
    fields.address = address;
    fields.vendor = filled("Vendor", 64);
    fields.product = filled(product + " ", 64);
    fields.clientId = filled("Client", 64);
    fields.deviceSerial = filled("Serial", 128);
    fields.boundClientHostName = filled("Host", 64);
    fields.boundTime = filled("Time", 32);
    return fakeserver::buildDeviceState(fields);
}

std::size_t linesHolding(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        count += contains(line, part) ? 1 : 0;
    return count;
}

} // namespace

// A server that announces 5,000 devices, every text at its longest, four times over, and
// then 5,000 more: the client keeps the first 1,024, the second flood leaves its memory
// within a few MB of what it held after the first, a control request is answered within a
// second all the while, the refusals are logged at most once a second, and LIST and GET
// CLIENT STATE stay small.
TEST_F(ServerDataBounds, AServerOfThousandsOfDevicesIsHeldToTheBoundAndTheClientAnswers)
{
    constexpr std::uint32_t kAnnounced = 5000;
    constexpr std::size_t kKept = 1024;
    ServedClient served("FAKE-D");
    served.startClient();
    ASSERT_TRUE(waitUntil([&] { return contains(served.control("LIST"), "(fakehost:"); })) << served.log();

    const auto started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration slowest{};
    // Four rounds of the addresses from `first` on, then a last state of a device that is
    // kept: once that shows, the flood has been handled.
    const auto flood = [&](std::uint32_t first, const std::string& last) {
        for (int round = 0; round < 4; ++round) {
            for (std::uint32_t address = first; address < first + kAnnounced; ++address)
                served.sendToClient(fullDeviceState(address, "Round " + std::to_string(round)));
        }
        served.sendToClient(fullDeviceState(1, last));
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto asked = std::chrono::steady_clock::now();
            EXPECT_EQ(served.control("VERSION"), "6.0.2");
            slowest = std::max(slowest, std::chrono::steady_clock::now() - asked);
            if (contains(served.control("LIST"), "--> " + last))
                return true;
        }
        return false;
    };
    ASSERT_TRUE(flood(1, "First")) << served.log();
    const long afterFirst = memoryOf(served.clientPid(), "VmRSS");
    ASSERT_TRUE(flood(kAnnounced + 1, "Second")) << served.log();
    const long grown = memoryOf(served.clientPid(), "VmRSS") - afterFirst;
    const auto took = std::chrono::steady_clock::now() - started;

    // What the first flood left allocated serves the second: without the bound, its 5,000
    // devices add some 20 MB.
    EXPECT_LT(grown, 8L << 20) << grown;
    EXPECT_LT(slowest, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";
    const std::string list = served.control("LIST");
    EXPECT_EQ(linesHolding(list, "--> "), kKept);
    EXPECT_TRUE(contains(list, "(fakehost.1024)"));
    EXPECT_FALSE(contains(list, "(fakehost.1025)"));
    // Half a KiB a line, 4 KiB an element, for these devices.
    EXPECT_LT(list.size(), kKept * 512) << list.size();
    const std::string state = served.control("GET CLIENT STATE");
    EXPECT_EQ(linesHolding(state, "<device "), kKept);
    EXPECT_LT(state.size(), kKept * 4096) << state.size();
    const std::size_t refusals = linesHolding(served.log(), "refused: a server offers at most 1024 devices");
    EXPECT_GE(refusals, 1u);
    EXPECT_LE(refusals, std::size_t(std::chrono::duration_cast<std::chrono::seconds>(took).count()) + 2) << refusals;
}
