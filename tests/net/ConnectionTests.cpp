// A connection over loopback to a server played by the test: login, pings, time requests,
// the hello, the ping time-out and the teardown.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <wx/app.h>

#include "app/ConnectionStateBits.h"
#include "app/EventPayloads.h"
#include "app/ThreadEvents.h"
#include "net/Connection.h"
#include "net/FrameTestHelpers.h"
#include "net/TCPTransport.h"
#include "support/CapturedLog.h"
#include "support/WaitUntil.h"

using namespace nettest;
using namespace std::chrono_literals;
using testsupport::pumpUntil;
using testsupport::waitUntil;

namespace {

// The server's end of one connection: records every message it receives and answers pings
// unless told to stay silent.
class ServerSide {
public:
    explicit ServerSide(Listener& listener) : thread([this, &listener] { serve(listener); }) {}
    ~ServerSide()
    {
        stopping = true;
        if (fd >= 0)
            shutdown(fd, SHUT_RDWR);
        thread.join();
        if (fd >= 0)
            close(fd);
    }

    void send(std::uint8_t type, const std::vector<std::uint8_t>& payload = {})
    {
        Message message = Message::allocate(static_cast<std::uint32_t>(payload.size()));
        message.setType(type);
        std::copy(payload.begin(), payload.end(), message.payload());
        while (fd < 0) // the client connects on its own thread
            std::this_thread::sleep_for(5ms);
        // The test thread and the ping answers write to the same socket.
        std::lock_guard<std::mutex> guard(sendLock);
        writeFrameHeader(fd, 0, message.size());
        writeAll(fd, message.data(), message.size());
    }

    std::vector<std::vector<std::uint8_t>> received(std::uint8_t type)
    {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::vector<std::uint8_t>> found;
        for (const auto& message : messages)
            if (message[0] == type)
                found.push_back(message);
        return found;
    }

    std::atomic<bool> answerPings{true};

private:
    void serve(Listener& listener)
    {
        fd = listener.accept();
        RawFrame frame;
        while (!stopping && fd >= 0 && readFrame(fd, frame)) {
            std::vector<std::uint8_t> message = decodedBody(frame);
            {
                std::lock_guard<std::mutex> guard(lock);
                messages.push_back(message);
            }
            if (message[0] == MSG_PING && answerPings)
                send(MSG_PING_ACK);
        }
    }

    std::atomic<int> fd{-1};
    std::atomic<bool> stopping{false};
    std::mutex lock;
    std::mutex sendLock;
    std::vector<std::vector<std::uint8_t>> messages;
    std::thread thread;
};

// While it exists, the process may start `allowed` more threads and no more: it runs as a
// user of its own (the thread limit does not hold for root) with that user's limit set just
// above the threads it has. Root again afterwards.
class ThreadLimit {
public:
    explicit ThreadLimit(int allowed)
    {
        getrlimit(RLIMIT_NPROC, &previous);
        EXPECT_EQ(setresuid(kUser, kUser, 0), 0); // the saved id lets the process be root again
        rlimit limit = previous;
        limit.rlim_cur = rlim_t(threads() + allowed);
        EXPECT_EQ(setrlimit(RLIMIT_NPROC, &limit), 0);
    }
    ~ThreadLimit()
    {
        EXPECT_EQ(setresuid(0, 0, 0), 0);
        setrlimit(RLIMIT_NPROC, &previous);
    }

private:
    static constexpr uid_t kUser = 54321;

    static int threads()
    {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("Threads:", 0) == 0)
                return std::stoi(line.substr(8));
        return 0;
    }

    rlimit previous{};
};

std::vector<std::uint8_t> hello(std::uint32_t length, std::uint8_t version = kServerProtocolVersion)
{
    std::vector<std::uint8_t> payload(724, 0);
    payload[0] = version;
    std::memcpy(&payload[1], "Hub One", 7);
    std::memcpy(&payload[129], "SERIAL-1", 8);
    payload.resize(length);
    return payload;
}

// The protocol of a connection that keeps what it is given, each message with its share of
// the connection's receive budget, until the test lets go; from then on it drops each at once.
class KeptMessages {
public:
    ServerProtocolFactory factory()
    {
        return [this](Connection&) { return std::make_unique<Protocol>(*this); };
    }
    std::size_t kept()
    {
        std::lock_guard<std::mutex> guard(lock);
        return messages.size();
    }
    std::size_t taken()
    {
        std::lock_guard<std::mutex> guard(lock);
        return count;
    }
    void keep(bool on)
    {
        std::lock_guard<std::mutex> guard(lock);
        keeping = on;
        if (!on)
            messages.clear();
    }

private:
    struct Protocol : ServerProtocol {
        explicit Protocol(KeptMessages& owner) : owner(owner) {}
        void queueMessage(ReceivedMessage received) override { owner.take(std::move(received)); }
        void unbindEvents() override {}
        KeptMessages& owner;
    };

    void take(ReceivedMessage received)
    {
        std::lock_guard<std::mutex> guard(lock);
        ++count;
        if (keeping)
            messages.push_back(std::move(received));
    }

    std::mutex lock;
    bool keeping = true;
    std::size_t count = 0;
    std::vector<ReceivedMessage> messages;
};

class ConnectionTest : public testing::Test {
protected:
    void SetUp() override
    {
        application.values["/Transport/PingInterval"] = "1";
        static const EventBinding<ConnectionTest> kEvents[] = {
            {EVT_CONNECTION_STATE, &ConnectionTest::onState},
            {EVT_CLOSE_CONNECTION, &ConnectionTest::onClose},
        };
        events.bind(this, kEvents);
    }
    void TearDown() override
    {
        if (connection && connection->getState() != kConnectionClosed) {
            postIntEvent(EVT_CLOSE_CONNECTION, connection->getId());
            EXPECT_TRUE(pumpUntil([this] { return sawState(kConnectionClosed); }));
        }
        connection.reset();
    }

    void connect(std::int32_t port, std::optional<std::chrono::seconds> helloLimit = std::nullopt,
                 ServerProtocolFactory protocolFactory = nullptr)
    {
        connection = std::make_unique<Connection>(
            7, "127.0.0.1:label", std::make_unique<TCPTransport>(&application, "127.0.0.1", port, false),
            &application, std::move(protocolFactory));
        if (helloLimit)
            connection->requireHelloWithin(*helloLimit);
        connection->startConnect();
    }

    void onState(wxThreadEvent& event)
    {
        event.Skip();
        if (auto state = payloadOf<ConnectionEvent>(event)) {
            std::lock_guard<std::mutex> guard(lock);
            states.push_back(*state);
        }
    }
    void onClose(wxThreadEvent& event)
    {
        event.Skip();
        closeRequests.push_back(event.GetInt());
    }

    bool sawState(int state)
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const auto& event : states)
            if (event.state == state)
                return true;
        return false;
    }
    std::vector<int> stateSequence()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<int> sequence;
        for (const auto& event : states)
            sequence.push_back(event.state);
        return sequence;
    }

    MapApplication application;
    Listener listener;
    std::unique_ptr<Connection> connection;
    std::mutex lock;
    std::vector<ConnectionEvent> states;
    std::vector<int> closeRequests;
    BoundEventTable<ConnectionTest> events;
};

} // namespace

TEST_F(ConnectionTest, LogsInPingsAndAnswersTimeRequests)
{
    ServerSide server(listener);
    connect(listener.port());
    ASSERT_TRUE(pumpUntil([&] { return server.received(MSG_CLIENT_LOGIN).size() == 1; }));
    EXPECT_EQ(server.received(MSG_CLIENT_LOGIN)[0].size(), 165u);

    server.send(MSG_TIME_REQUEST);
    ASSERT_TRUE(pumpUntil([&] { return !server.received(MSG_TIME_ANSWER).empty(); }));
    const auto answer = server.received(MSG_TIME_ANSWER)[0];
    ASSERT_EQ(answer.size(), 37u);
    EXPECT_NEAR(static_cast<double>(WireReader(answer.data(), answer.size()).u32le(33)), static_cast<double>(std::time(nullptr)), 5);

    // The first ping follows the login at once, then one a second.
    ASSERT_TRUE(pumpUntil([&] { return server.received(MSG_PING).size() >= 3; }, 5s));
    EXPECT_EQ(stateSequence(), (std::vector<int>{kConnectionConnecting, kConnectionConnected}));
    EXPECT_GT(states.back().connectedTime, 0);
}

TEST_F(ConnectionTest, HelloLogsInAndFillsTheServerData)
{
    testsupport::CapturedLog log;
    ServerSide server(listener);
    connect(listener.port());
    server.send(MSG_PING_ACK); // before the hello: dropped
    server.send(MSG_SERVER_HELLO, hello(100)); // too short for its fixed fields: refused
    server.send(MSG_SERVER_HELLO, hello(724));
    ASSERT_TRUE(pumpUntil([&] { return sawState(kConnectionLoggedIn); }));
    EXPECT_TRUE(log.contains(wxLOG_Warning, "Message MSG_SERVER_HELLO on connection 7 holds 100 payload bytes, "
                                            "fewer than the 187 it needs; dropped"));
    EXPECT_EQ(connection->getServerInfo().serverName, "Hub One");
    EXPECT_EQ(connection->getServerInfo().serverSerial, "SERIAL-1");
    EXPECT_EQ(states.back().serverName, "Hub One");
    EXPECT_EQ(states.back().connectionId, 7);
    // Still answering the server after the hello.
    server.send(MSG_TIME_REQUEST);
    EXPECT_TRUE(pumpUntil([&] { return !server.received(MSG_TIME_ANSWER).empty(); }));
}

// The change replaces the name and the rendezvous access and nothing else of the hello's.
TEST_F(ConnectionTest, ConfigurationChangeTakesTheNewNameAndRendezvousAccess)
{
    ServerSide server(listener);
    connect(listener.port());
    std::vector<std::uint8_t> withUuid = hello(724);
    withUuid[183] = 0x5A; // the last byte of the server's uuid
    server.send(MSG_SERVER_HELLO, withUuid);
    ASSERT_TRUE(pumpUntil([&] { return sawState(kConnectionLoggedIn); }));

    ServerConfigChangedEvent changed;
    changed.connectionId = 8; // another connection's
    changed.serverName = "Elsewhere";
    postPayloadEvent(EVT_SERVER_CONFIG_CHANGED, changed);
    changed.connectionId = 7;
    changed.serverName = "Hub Two";
    changed.serverSerial = "SERIAL-2";
    changed.tuvoriAvailable = true;
    changed.tuvoriEnabled = true;
    changed.tuvoriId[15] = 0x11;
    changed.tuvoriPin = {1, 2, 3, 4};
    changed.tuvoriAuthorized = 3;
    postPayloadEvent(EVT_SERVER_CONFIG_CHANGED, changed);

    const auto lastEvent = [&] {
        std::lock_guard<std::mutex> guard(lock);
        return states.back();
    };
    ASSERT_TRUE(pumpUntil([&] { return lastEvent().serverName == "Hub Two"; }));
    const ConnectionEvent last = lastEvent();
    EXPECT_EQ(last.serverSerial, "SERIAL-1");
    EXPECT_EQ(last.uuid[15], 0x5A);
    EXPECT_EQ(last.state, kConnectionLoggedIn);
    EXPECT_TRUE(last.tuvoriAvailable);
    EXPECT_TRUE(last.tuvoriEnabled);
    EXPECT_EQ(last.tuvoriId[15], 0x11);
    EXPECT_EQ(last.tuvoriPin, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(last.tuvoriAuthorized, 3);
    EXPECT_EQ(connection->getServerInfo().serverName, "Hub Two");
    EXPECT_EQ(connection->getServerInfo().tuvoriId, last.tuvoriId);
    std::lock_guard<std::mutex> guard(lock);
    for (const ConnectionEvent& event : states)
        EXPECT_NE(event.serverName, "Elsewhere");
}

TEST_F(ConnectionTest, HelloOfAnotherProtocolVersionLeavesTheServerDataAlone)
{
    ServerSide server(listener);
    connect(listener.port());
    server.send(MSG_SERVER_HELLO, hello(724, 7));
    ASSERT_TRUE(pumpUntil([&] { return sawState(kConnectionLoggedIn); }));
    EXPECT_EQ(connection->getServerInfo().serverName, "");
    EXPECT_EQ(connection->getServerInfo().serverSerial, "127.0.0.1:label");
}

TEST_F(ConnectionTest, SilentServerIsDroppedAfterThePingTimeout)
{
    application.values["/Transport/PingTimeout"] = "2";
    ServerSide server(listener);
    server.answerPings = false;
    connect(listener.port());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(pumpUntil([&] { return sawState(kConnectionClosed); }, 8s));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 2s);
    EXPECT_LE(took, 4500ms);
    EXPECT_EQ(closeRequests, std::vector<int>{7});
}

// A server that must say hello in time and only answers pings is closed at its deadline,
// however long the ping interval; one that said hello stays.
TEST_F(ConnectionTest, AServerWithoutItsHelloIsClosedAtItsDeadline)
{
    application.values["/Transport/PingInterval"] = "30";
    testsupport::CapturedLog log;
    ServerSide server(listener);
    const auto start = std::chrono::steady_clock::now();
    connect(listener.port(), 2s);
    ASSERT_TRUE(pumpUntil([&] { return sawState(kConnectionClosed); }, 8s));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 2s);
    EXPECT_LE(took, 3500ms);
    EXPECT_EQ(closeRequests, std::vector<int>{7});
    EXPECT_TRUE(log.contains("Server 127.0.0.1 sent no hello within 2 seconds, shutting down connection 7..."));
}

TEST_F(ConnectionTest, AServerThatSaidHelloInTimeStays)
{
    application.values["/Transport/PingInterval"] = "1";
    ServerSide server(listener);
    connect(listener.port(), 2s);
    server.send(MSG_SERVER_HELLO, hello(724));
    ASSERT_TRUE(pumpUntil([&] { return sawState(kConnectionLoggedIn); }));
    EXPECT_FALSE(pumpUntil([&] { return sawState(kConnectionClosed); }, 3s));
    EXPECT_TRUE(closeRequests.empty());
}

TEST_F(ConnectionTest, ConnectErrorClosesThreeSecondsLater)
{
    std::int32_t closedPort;
    {
        Listener unused;
        closedPort = unused.port();
    }
    connect(closedPort);
    ASSERT_TRUE(pumpUntil([&] { return sawState(kConnectionConnecting); }));
    std::this_thread::sleep_for(2500ms);
    wxTheApp->ProcessPendingEvents();
    EXPECT_FALSE(sawState(kConnectionClosed));
    ASSERT_TRUE(pumpUntil([&] { return sawState(kConnectionClosed); }, 3s));
    EXPECT_TRUE(states.back().error);
}

TEST_F(ConnectionTest, CloseForAnotherConnectionIsIgnoredAndCloseAllEndsIt)
{
    ServerSide server(listener);
    connect(listener.port());
    ASSERT_TRUE(pumpUntil([&] { return !server.received(MSG_CLIENT_LOGIN).empty(); }));
    postIntEvent(EVT_CLOSE_CONNECTION, 8);
    wxTheApp->ProcessPendingEvents();
    std::this_thread::sleep_for(200ms);
    wxTheApp->ProcessPendingEvents();
    EXPECT_FALSE(sawState(kConnectionClosed));
    postIntEvent(EVT_CLOSE_CONNECTION, -1);
    postIntEvent(EVT_CLOSE_CONNECTION, -1); // a second request is ignored
    ASSERT_TRUE(pumpUntil([&] { return sawState(kConnectionClosed); }));
    std::this_thread::sleep_for(100ms);
    wxTheApp->ProcessPendingEvents();
    const auto sequence = stateSequence();
    EXPECT_EQ(std::count(sequence.begin(), sequence.end(), kConnectionClosed), 1);
}

// A thread that cannot be had fails that one connection: it says which, the threads that
// did start end, and the connection closes, its teardown on the main thread when the
// teardown cannot have a thread either.
TEST_F(ConnectionTest, AConnectionWhoseThreadCannotStartCloses)
{
    testsupport::CapturedLog log;
    const std::pair<int, const char*> cases[] = {{0, "connect"}, {1, "send"}, {2, "receive"}, {3, "dispatch"},
                                                 {4, "ping"}};
    for (const auto& [allowed, thread] : cases) {
        SCOPED_TRACE(thread);
        Listener caseListener;
        std::optional<ServerSide> server; // without a connect thread nobody dials it
        if (allowed > 0)
            server.emplace(caseListener);
        {
            std::lock_guard<std::mutex> guard(lock);
            states.clear();
        }
        {
            ThreadLimit limit(allowed);
            connect(caseListener.port());
            EXPECT_TRUE(pumpUntil([this] { return sawState(kConnectionClosed); }));
        }
        EXPECT_TRUE(log.containsPart(wxString::Format("Cannot start the connection 7 %s thread, error", thread)));
        connection.reset();
    }
}

// Messages that the client has not done with weigh against the connection's budget: above it
// the receive thread reads nothing, so the server's sending stalls; it reads on once they go,
// and a close ends the held thread at once.
TEST_F(ConnectionTest, ReceivedMessagesAboveTheBudgetHoldTheServerBack)
{
    constexpr std::uint32_t kMessageSize = 1 << 20; // with its header
    constexpr std::size_t kHeldAtMost = ReceiveBudget::kConnectionLimit / kMessageSize;
    constexpr int kMessages = 48; // more than the socket buffers hold
    KeptMessages protocol;
    ServerSide server(listener);
    connect(listener.port(), std::nullopt, protocol.factory());
    server.send(MSG_SERVER_HELLO, hello(724));
    ASSERT_TRUE(pumpUntil([&] { return sawState(kConnectionLoggedIn); }));

    std::atomic<int> sent{0};
    const auto flood = [&] {
        return std::thread([&] {
            const std::vector<std::uint8_t> payload(kMessageSize - wire::headerSize, 'A');
            for (int i = 0; i < kMessages; ++i) {
                server.send(MSG_START_SERVER_ADMIN, payload);
                ++sent;
            }
        });
    };
    std::thread first = flood();
    ASSERT_TRUE(waitUntil([&] { return protocol.kept() == kHeldAtMost; }));
    // Time for a receive thread that is not held back to take more.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(protocol.kept(), kHeldAtMost);
    EXPECT_LT(sent.load(), kMessages);

    protocol.keep(false);
    EXPECT_TRUE(waitUntil([&] { return protocol.taken() == std::size_t(kMessages); }));
    first.join();
    EXPECT_EQ(connection->getState(), kConnectionLoggedIn);

    protocol.keep(true);
    std::thread second = flood();
    ASSERT_TRUE(waitUntil([&] { return protocol.kept() == kHeldAtMost; }));
    const auto start = std::chrono::steady_clock::now();
    postIntEvent(EVT_CLOSE_CONNECTION, 7);
    EXPECT_TRUE(pumpUntil([this] { return sawState(kConnectionClosed); }));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    second.join();
}

// A server that has stopped reading cannot make the client hold more than the send queue's
// bound: what would go beyond it is dropped, with a line at most once a second.
TEST_F(ConnectionTest, TheSendQueueOfAServerThatStopsReadingStaysBounded)
{
    CapturedLog log;
    connect(listener.port());
    const int accepted = listener.accept();
    ASSERT_GE(accepted, 0);
    ASSERT_TRUE(pumpUntil([this] { return sawState(kConnectionConnected); }));
    // Random bytes do not compress: the socket's buffers fill, and then the queue.
    const std::vector<std::uint8_t> bytes = randomBytes(64 * 1024, 5);
    constexpr int kMessages = 512; // 32 MiB
    for (int i = 0; i < kMessages; ++i) {
        Message message = Message::allocate(static_cast<std::uint32_t>(bytes.size()));
        message.setType(MSG_SET_DEBUG_LEVEL);
        std::copy(bytes.begin(), bytes.end(), message.payload());
        connection->queueMessage(std::move(message));
        ASSERT_LE(connection->waitingToSend(), kSendQueueLimit);
    }
    EXPECT_TRUE(log.containsPart("dropped: "));
    close(accepted);
}
