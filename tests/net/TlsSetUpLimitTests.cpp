// Peers that hold a TLS set-up open by trickling: the dialled and the rendezvous transport
// give up at their set-up time however much the peer still sends, and at once when they are
// closed, by the transport's own close or by the connection's teardown.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "app/ConnectionStateBits.h"
#include "app/EventPayloads.h"
#include "app/ThreadEvents.h"
#include "net/Connection.h"
#include "net/LoopbackRendezvousPath.h"
#include "net/NetTestSupport.h"
#include "net/TCPTransport.h"
#include "net/TricklingTlsServer.h"
#include "net/TuvoriTransport.h"
#include "support/WaitUntil.h"

using namespace nettest;
using namespace std::chrono_literals;
using testsupport::pumpUntil;
using testsupport::waitUntil;
using Clock = std::chrono::steady_clock;

namespace {

const RendezvousId kPeerId = {0x5E, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5};
constexpr std::uint16_t kConnectionId = 7;
// What a loaded machine may add to a limit.
constexpr auto kSlack = 1500ms;

enum class Over { dialled, rendezvous };

// The rendezvous peer's end: takes the link, reads the client's hello and then sends one
// trickle piece per packet until the client goes.
class TricklingRendezvousPeer {
public:
    TricklingRendezvousPeer(RendezvousConnection connection, Trickle kind, std::chrono::milliseconds period)
        : link(connection), thread([this, kind, period] { serve(kind, period); })
    {
    }
    // Once the client's end has gone, so that the link's reads end.
    ~TricklingRendezvousPeer()
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            stopping = true;
        }
        wake.notify_all();
        thread.join();
    }
    bool helloReceived() const { return hello; }
    std::size_t piecesSent() const { return sent; }

private:
    void serve(Trickle kind, std::chrono::milliseconds period)
    {
        std::vector<std::uint8_t> header(5);
        if (link.connect() != RendezvousLinkConnect::connected || link.recv(header.data(), 5) != 5)
            return;
        std::vector<std::uint8_t> body(std::size_t(header[3]) << 8 | header[4]);
        if (link.recv(body.data(), body.size()) != std::int32_t(body.size()))
            return;
        hello = true;
        std::unique_lock<std::mutex> guard(lock);
        while (!wake.wait_for(guard, period, [this] { return stopping; })) {
            const std::vector<std::uint8_t> piece = tricklePiece(kind, sent);
            if (link.send(piece.data(), piece.size()) <= 0)
                return;
            ++sent;
        }
    }

    RendezvousEnetLink link;
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    std::atomic<bool> hello{false};
    std::atomic<std::size_t> sent{0};
    std::thread thread;
};

class TrickledTls : public testing::Test {
public:
    void onState(wxThreadEvent& event)
    {
        event.Skip();
        if (auto state = payloadOf<ConnectionEvent>(event))
            closedState = closedState || state->state == kConnectionClosed;
    }

protected:
    TrickledTls() { app.values["/General/SSLCAFile"] = wxString::FromUTF8(certificates().caFile); }
    ~TrickledTls() override
    {
        connection.reset();
        transport.reset(); // the peers' reads end once the client's end has gone
        tcpPeer.reset();
        rendezvousPeer.reset();
    }

    void startPeer(Over over, Trickle kind, std::chrono::milliseconds period,
                   std::chrono::milliseconds setUpTime = TlsClientSession::setUpTimeLimit)
    {
        if (over == Over::dialled) {
            tcpPeer = std::make_unique<TricklingTlsServer>(kind, period);
            transport = std::make_unique<TCPTransport>(&app, "127.0.0.1", tcpPeer->port(), true, setUpTime);
        } else {
            // The client's end connects to the peer's, which waits.
            LoopbackRendezvousPath path = makeLoopbackRendezvousPath(false, kPeerId);
            transport = std::make_unique<TuvoriTransport>(&app, "127.0.0.1", portOf(path.server.localAddress), true,
                                                          std::move(path.client), setUpTime);
            rendezvousPeer = std::make_unique<TricklingRendezvousPeer>(std::move(path.server), kind, period);
        }
        link.id = kConnectionId;
        transport->setConnection(&link);
    }

    std::size_t piecesSent() const { return tcpPeer ? tcpPeer->piecesSent() : rendezvousPeer->piecesSent(); }

    // Connects on a thread of its own; the test thread stays free to close.
    std::future<wxString> connectAside()
    {
        return std::async(std::launch::async, [this] { return transport->connect(); });
    }

    // The connect's result once it has ended within `limit`; a connect still running then is
    // closed, so that the test fails rather than hangs.
    std::optional<wxString> resultWithin(std::future<wxString>& connecting, Clock::duration limit)
    {
        if (connecting.wait_for(limit) == std::future_status::ready)
            return connecting.get();
        transport->close();
        connecting.wait();
        return std::nullopt;
    }

    MapApplication app;
    ConnectionLink link;
    std::unique_ptr<TricklingTlsServer> tcpPeer;
    std::unique_ptr<TricklingRendezvousPeer> rendezvousPeer;
    std::unique_ptr<Transport> transport;
    std::unique_ptr<Connection> connection;
    bool closedState = false;
};

struct TrickleCase {
    const char* name;
    Over over;
    Trickle kind;
    std::chrono::milliseconds period;
    std::chrono::milliseconds setUpTime;
    // The trickle keeps the handshake going until the set-up time ends it.
    bool lastsToTheLimit;
    const char* failureStart;
};

class TrickledSetUp : public TrickledTls, public testing::WithParamInterface<TrickleCase> {};

} // namespace

TEST_P(TrickledSetUp, FailsWithinTheSetUpTime)
{
    const TrickleCase& c = GetParam();
    startPeer(c.over, c.kind, c.period, c.setUpTime);
    const auto started = Clock::now();
    auto connecting = connectAside();
    const std::optional<wxString> error = resultWithin(connecting, c.setUpTime + kSlack);
    const auto took = Clock::now() - started;
    ASSERT_TRUE(error) << "the connect still ran after " << (c.setUpTime + kSlack).count() << " ms";
    EXPECT_TRUE(error->StartsWith(c.failureStart)) << *error;
    // The peer counts a piece once its send has returned, which may be after the client read it.
    EXPECT_TRUE(waitUntil([this] { return piecesSent() >= 1; }, 2s)) << "the peer's trickle reached the client";
    if (c.lastsToTheLimit) {
        EXPECT_GE(took, c.setUpTime - 100ms) << "nothing but the set-up time ended it";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Peers, TrickledSetUp,
    testing::Values(
        TrickleCase{"DialledAlerts", Over::dialled, Trickle::warningAlerts, 300ms, 2s, true,
                    "Error -0x6800 during SSL handshake when connecting to 127.0.0.1:"},
        TrickleCase{"DialledBytes", Over::dialled, Trickle::singleBytes, 400ms, 2s, true,
                    "Error -0x6800 during SSL handshake when connecting to 127.0.0.1:"},
        // A peer that never pauses never lets the handshake wait for it.
        TrickleCase{"DialledAlertsWithoutAPause", Over::dialled, Trickle::warningAlerts, 0ms, 2s, true,
                    "Error -0x6800 during SSL handshake when connecting to 127.0.0.1:"},
        TrickleCase{"RendezvousAlerts", Over::rendezvous, Trickle::warningAlerts, 300ms, 2s, true,
                    "Tuvori SSL Error -0x6800 during SSL handshake when connecting, "},
        // Over the link a piece is a packet, and a packet shorter than the record header the
        // TLS layer reads breaks the read rules: the handshake fails at the first one.
        TrickleCase{"RendezvousBytes", Over::rendezvous, Trickle::singleBytes, 400ms, 2s, false,
                    "Tuvori SSL Error -0x004c during SSL handshake when connecting, "},
        // The real limit, against the trickle of the peer that showed the fault.
        TrickleCase{"DialledAlertsEveryThreeSecondsAtTheRealLimit", Over::dialled, Trickle::warningAlerts, 3s,
                    std::chrono::duration_cast<std::chrono::milliseconds>(TlsClientSession::setUpTimeLimit),
                    true, "Error -0x6800 during SSL handshake when connecting to 127.0.0.1:"}),
    [](const testing::TestParamInfo<TrickleCase>& info) { return std::string(info.param.name); });

namespace {

struct CloseCase {
    const char* name;
    Over over;
    // Closed through the connection's close request (its teardown), else by the transport's
    // own close from another thread.
    bool throughTheConnection;
};

class ClosedSetUp : public TrickledTls, public testing::WithParamInterface<CloseCase> {};

} // namespace

// With the real set-up time, so that only the close can end the set-up this soon.
TEST_P(ClosedSetUp, EndsAtOnce)
{
    const CloseCase& c = GetParam();
    startPeer(c.over, Trickle::warningAlerts, 300ms);
    const auto trickling = [this] { return piecesSent() >= 1; };
    if (!c.throughTheConnection) {
        auto connecting = connectAside();
        ASSERT_TRUE(waitUntil(trickling));
        const auto closed = Clock::now();
        transport->close();
        const std::optional<wxString> error = resultWithin(connecting, 1s);
        ASSERT_TRUE(error) << "the connect went on after the close";
        EXPECT_FALSE(error->empty());
        EXPECT_LT(Clock::now() - closed, 1s);
        return;
    }
    static const EventBinding<TrickledTls> kEvents[] = {{EVT_CONNECTION_STATE, &TrickledTls::onState}};
    BoundEventTable<TrickledTls> events;
    events.bind(this, kEvents);
    connection = std::make_unique<Connection>(kConnectionId, "label", std::move(transport), &app, nullptr);
    connection->startConnect();
    ASSERT_TRUE(waitUntil(trickling));
    const auto closed = Clock::now();
    postIntEvent(EVT_CLOSE_CONNECTION, kConnectionId);
    EXPECT_TRUE(pumpUntil([this] { return closedState; }, 2s)) << "the teardown waited for the connect";
    EXPECT_LT(Clock::now() - closed, 2s);
}

INSTANTIATE_TEST_SUITE_P(Closes, ClosedSetUp,
                         testing::Values(CloseCase{"DialledTransport", Over::dialled, false},
                                         CloseCase{"RendezvousTransport", Over::rendezvous, false},
                                         CloseCase{"DialledConnection", Over::dialled, true},
                                         CloseCase{"RendezvousConnection", Over::rendezvous, true}),
                         [](const testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });
