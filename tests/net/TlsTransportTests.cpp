// TLS over loopback against a real Mbed TLS server with certificates made at run time.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <wx/app.h>

#include "app/EventPayloads.h"
#include "app/ThreadEvents.h"
#include "net/FrameTestHelpers.h"
#include "net/NetTestSupport.h"
#include "net/TCPTransport.h"
#include "net/TlsTestServer.h"

using namespace nettest;

namespace {

// Each test gets its own MapApplication, ConnectionLink and CapturedLog, and every transport a
// test makes points at that one link, so a flag set on it, such as receiveStop, applies to every
// transport in that test.
class TlsTransport : public testing::Test {
protected:
    // The CA setting is filled in before any transport exists, so a test that wants another CA
    // file, or none, overwrites app.values before calling makeTransport or connect.
    TlsTransport() { app.values["/General/SSLCAFile"] = wxString::FromUTF8(certificates().caFile); }

    std::unique_ptr<TCPTransport> makeTransport(const wxString& host, std::int32_t port)
    {
        auto transport = std::make_unique<TCPTransport>(&app, host, port, true);
        // The id 12 reappears in log text: the vanished-server test expects "Connection 12
        // remotely disconnected abruptly (rx)", so the two must change together.
        link.id = 12;
        link.state = 1;
        transport->setConnection(&link);
        return transport;
    }

    // Copies the encrypted client certificate to a path that no earlier test or repetition
    // used, so that the process-wide password cache starts empty for it whatever ran before.
    wxString freshEncryptedCertificate(const char* name)
    {
        // The counter is static, so it keeps rising across tests and repetitions in one process.
        // The first call with "asks.pem" yields "1-asks.pem" in the certificates directory and the
        // next call starts with "2-". overwrite_existing lets the copy go ahead even if that name
        // is already on disk.
        static int copies = 0;
        const auto path = certificates().dir / (std::to_string(++copies) + "-" + name);
        std::filesystem::copy_file(certificates().clientEncrypted, path,
                                   std::filesystem::copy_options::overwrite_existing);
        return wxString::FromUTF8(path.string());
    }

    // Connects on a helper thread while this (main) thread answers key password requests
    // with `answers` in turn; counts the requests.
    wxString connectAnswering(TCPTransport& transport, std::vector<wxString> answers, int& requests)
    {
        struct Answerer {
            std::vector<wxString> answers;
            int requests = 0;
            void onEvent(wxThreadEvent& event)
            {
                // Requests past the end of answers get an empty string and are still counted, so
                // with {} any request shows up in the count.
                auto request = payloadOf<GetPasswordPayload>(event);
                // ASSERT_TRUE in this void handler returns from the handler only, leaving that
                // request unanswered and uncounted.
                ASSERT_TRUE(request);
                EXPECT_EQ(request->prompt, "Enter the SSL certificate password:");
                // The answer and the done flag are both written under the request's own mutex
                // before notify_all, so the thread waiting on the condition sees them together.
                std::lock_guard<std::mutex> guard(*request->mutex);
                *request->answer = requests < int(answers.size()) ? answers[requests] : "";
                ++requests;
                *request->done = true;
                request->condition->notify_all();
            }
        } answerer{std::move(answers)};
        static const EventBinding<Answerer> kEvents[] = {{EVT_GET_SSL_PASSWORD, &Answerer::onEvent}};
        BoundEventTable<Answerer> binding;
        binding.bind(&answerer, kEvents);
        // connect runs on a helper thread because the password requests arrive as events that this
        // thread must process. The loop pumps pending events every 10 ms until the connect future
        // is ready.
        auto connecting = std::async(std::launch::async, [&] { return transport.connect(); });
        while (connecting.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
            wxTheApp->ProcessPendingEvents();
        requests = answerer.requests;
        return connecting.get();
    }

    static void expectRoundTrip(TCPTransport& transport, const std::vector<std::uint8_t>& payload)
    {
        Message message = messageWith(payload);
        // The expected bytes are taken from message before sendMsg is called, so the comparison
        // does not depend on what sending leaves in message. The check needs the peer to echo each
        // frame unchanged.
        const std::vector<std::uint8_t> sent = bytesOf(message);
        ASSERT_TRUE(transport.sendMsg(message, false));
        std::optional<Message> echoed = transport.readMsg();
        ASSERT_TRUE(echoed.has_value());
        EXPECT_EQ(bytesOf(*echoed), sent);
    }

    MapApplication app;
    ConnectionLink link;
    CapturedLog log;
};

TEST_F(TlsTransport, ServerWithTheRightCaAndNameCarriesFramesAndDescribesItsCertificate)
{
    TlsTestServer server(certificates().serverCert, certificates().serverKey);
    auto transport = makeTransport("localhost", server.port());
    ASSERT_TRUE(transport->needsConnect());
    ASSERT_EQ(transport->connect(), "");

    // The payloads are an empty one, then 100000 compressible bytes, then 100000 random bytes. The
    // two large ones are far more than one TLS record holds, so each frame spans several records
    // in both directions.
    expectRoundTrip(*transport, {});
    expectRoundTrip(*transport, compressiblePayload(100000));
    expectRoundTrip(*transport, randomBytes(100000, 1));

    const wxString info = transport->getPeerCertificateInfo();
    EXPECT_TRUE(info.Contains("CN=localhost")) << info;
    EXPECT_TRUE(info.Contains("CN=ca")) << info;
    EXPECT_FALSE(info.Contains("\n"));
    EXPECT_EQ(transport->getPeerAddress(), "127.0.0.1");
    EXPECT_EQ(transport->getTypeName(), "TCPTransport");
}

TEST_F(TlsTransport, UnverifiedServerIsRefused)
{
    struct Case {
        const char* name;
        const char* host;
        bool otherCa;
    };
    for (const Case& c : {Case{"certificate of another CA", "localhost", true},
                          Case{"name the certificate does not carry", "127.0.0.1", false}}) {
        SCOPED_TRACE(c.name);
        if (c.otherCa)
            app.values["/General/SSLCAFile"] = wxString::FromUTF8(certificates().otherCaFile);
        TlsTestServer server(certificates().serverCert, certificates().serverKey);
        auto transport = makeTransport(c.host, server.port());
        const wxString error = transport->connect();
        // -0x2700: the certificate's verification failed.
        EXPECT_TRUE(error.StartsWith(wxString::Format(
            "Error -0x2700 during SSL handshake when connecting to %s:%d, ", c.host, server.port())))
            << error;
        // A refused handshake must leave the transport unable to send.
        Message message = messageWith({1});
        EXPECT_FALSE(transport->sendMsg(message, false)) << "no stream after a failed handshake";
    }
}

TEST_F(TlsTransport, MissingCaSettingFailsBeforeAnyTraffic)
{
    Listener listener("localhost");
    struct Case {
        wxString caSetting;
        wxString expectedStart;
    };
    // Neither error may involve the network. An empty setting gives guidance naming the host and
    // port, and a path that does not exist gives the Mbed TLS load error.
    const Case cases[] = {
        {"", wxString::Format("You must specify the SSLCAFile in the settings when connecting to localhost:%d. In the "
                              "client right click USB Servers->Advanced Settings->Certificate Authority File",
                              listener.port())},
        {"/nonexistent/ca.pem", "Error -0x3e00 loading CA certificate when connecting to localhost:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caSetting);
        app.values["/General/SSLCAFile"] = c.caSetting;
        auto transport = makeTransport("localhost", listener.port());
        const wxString error = transport->connect();
        EXPECT_TRUE(error.StartsWith(c.expectedStart)) << error;
        // poll with a zero timeout returns 0 when nothing is waiting to be accepted, which shows
        // connect failed before dialling. The listener never accepts, so a connection from an
        // earlier case would also show up here.
        pollfd pending{listener.descriptor(), POLLIN, 0};
        EXPECT_EQ(poll(&pending, 1, 0), 0) << "the server was never dialled";
    }
}

TEST_F(TlsTransport, ClientCertificateIsPresentedWhenTheSettingNamesOneForTheServer)
{
    TlsTestServer server(certificates().serverCert, certificates().serverKey, certificates().caFile);
    // Entries are comma separated, each either host:port|path or a bare path. The "other:1" entry
    // names a missing file but does not match, and "LOCALHOST" matches "localhost" regardless of
    // case.
    app.values["/General/SSLClientCert"] =
        wxString::Format("other:1|/nonexistent.pem,LOCALHOST:%d|%s", server.port(), certificates().clientPlain);
    auto transport = makeTransport("localhost", server.port());
    ASSERT_EQ(transport->connect(), "");
    expectRoundTrip(*transport, {7}); // the server has finished its handshake once it echoes
    EXPECT_TRUE(server.clientCertificateVerified());
    EXPECT_TRUE(log.contains(wxLOG_Message, "Using ClientSSLCert at " + wxString::FromUTF8(certificates().clientPlain)));
}

// An entry applies only when both the host and the port match. The host is compared without case
// but as a whole, so "xhub" is not "hub". A matching entry wins even over a bare path placed
// before it. Failing a match, the first bare path is used, and with none the result is empty, e.g.
// "Hub:7574|/etc/a.pem" for other:7574 gives "".
TEST(ClientCertificateSelection, EntryForTheServerElseTheFirstWithoutAServer)
{
    struct Case {
        const char* setting;
        const char* host;
        std::int32_t port;
        const char* expected;
    };
    const Case cases[] = {
        {"Hub:7574|/etc/a.pem,/etc/b.pem", "hub", 7574, "/etc/a.pem"},
        {"Hub:7574|/etc/a.pem,/etc/b.pem", "other", 7574, "/etc/b.pem"},
        {"Hub:7574|/etc/a.pem,/etc/b.pem", "hub", 7575, "/etc/b.pem"},
        {"/etc/b.pem,hub:7574|/etc/a.pem", "HUB", 7574, "/etc/a.pem"},
        {"Hub:7574|/etc/a.pem", "other", 7574, ""},
        {"xhub:7574|/etc/x.pem,/etc/b.pem", "hub", 7574, "/etc/b.pem"},
        {"/etc/only.pem", "any", 1, "/etc/only.pem"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.setting << " " << c.host << ":" << c.port);
        EXPECT_EQ(TlsClientSession::selectAppropriateSSLClientCert(c.setting, c.host, c.port), c.expected);
    }
}

TEST_F(TlsTransport, SettingWithoutAnEntryForTheServerFails)
{
    app.values["/General/SSLClientCert"] = "Hub:7574|/etc/a.pem";
    auto transport = makeTransport("localhost", 1);
    EXPECT_EQ(transport->connect(), "Invalid SSLClientCert path Hub:7574|/etc/a.pem");
}

TEST_F(TlsTransport, EncryptedKeyAsksForItsPasswordAndRemembersTheRightOne)
{
    const wxString path = freshEncryptedCertificate("asks.pem");
    app.values["/General/SSLClientCert"] = path;
    int requests = 0;
    {
        TlsTestServer server(certificates().serverCert, certificates().serverKey, certificates().caFile);
        auto transport = makeTransport("localhost", server.port());
        // "wrong" is refused and logged as invalid, and "secret" opens the key, hence two
        // requests.
        ASSERT_EQ(connectAnswering(*transport, {"wrong", "secret"}, requests), "");
        EXPECT_EQ(requests, 2);
        expectRoundTrip(*transport, {1});
        EXPECT_TRUE(server.clientCertificateVerified());
        EXPECT_TRUE(log.contains(wxLOG_Message, "Password is required for Client Certificate " + path));
        EXPECT_TRUE(log.contains(wxLOG_Message, "Invalid password for Client Certificate " + path));
    }
    TlsTestServer server(certificates().serverCert, certificates().serverKey, certificates().caFile);
    auto transport = makeTransport("localhost", server.port());
    // A second transport with the same path in the same process gets the cached password and asks
    // nothing. Had it asked, the empty answer list would still have counted the request.
    ASSERT_EQ(connectAnswering(*transport, {}, requests), "");
    EXPECT_EQ(requests, 0) << "the cached password opens the key";
}

TEST_F(TlsTransport, KeyPasswordRequestsEndAfterThree)
{
    struct Case {
        const char* name;
        std::vector<wxString> answers;
        const char* expected;
    };
    // Each case ends after three requests. Three wrong passwords give the incorrect-password
    // error, while three empty answers and three 64-character answers both give the none-provided
    // error.
    const Case cases[] = {
        {"wrong.pem", {"a", "b", "c"}, "Error: Password incorrect for client certificate %s"},
        {"none.pem", {"", "", ""}, "Error, password required for certificate %s, but none provided"},
        {"long.pem", {wxString('x', 64), wxString('x', 64), wxString('x', 64)},
         "Error, password required for certificate %s, but none provided"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const wxString path = freshEncryptedCertificate(c.name);
        app.values["/General/SSLClientCert"] = path;
        auto transport = makeTransport("localhost", 1);
        int requests = 0;
        EXPECT_EQ(connectAnswering(*transport, c.answers, requests), wxString::Format(c.expected, path));
        EXPECT_EQ(requests, 3);
    }
}

TEST_F(TlsTransport, BothDirectionsRunAtOnceUnderLoad)
{
    TlsTestServer server(certificates().serverCert, certificates().serverKey);
    auto transport = makeTransport("localhost", server.port());
    ASSERT_EQ(transport->connect(), "");

    // The server echoes, so the client's send thread keeps writing while its receive thread
    // reads the echoes; a read that held the TLS context while waiting would stall both.
    constexpr int count = 300;
    // The length cycles through 0..149999. i=1 gives 7919 random bytes seeded with 1, i=2 gives
    // 15838 compressible bytes, and i=19 gives 150461 mod 150000 = 461. The receive loop rebuilds
    // each expected message from the same i, so it relies on payloadOf giving the same bytes every
    // time.
    const auto payloadOf = [](int i) {
        const std::size_t length = std::size_t(i * 7919) % 150000;
        return i % 2 ? randomBytes(length, std::uint32_t(i)) : compressiblePayload(length);
    };
    std::atomic<bool> finished{false};
    // The watchdog runs up to 600 ticks of 100 ms, so 60 s. On a stall it sets receiveStop and
    // closes the transport, so a blocked readMsg returns and the joins below can finish.
    std::thread watchdog([&] {
        for (int tick = 0; tick < 600 && !finished; ++tick)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!finished) {
            ADD_FAILURE() << "full-duplex traffic stalled";
            link.receiveStop = true;
            transport->close();
        }
    });
    std::thread sender([&] {
        for (int i = 0; i < count; ++i) {
            Message message = messageWith(payloadOf(i));
            // The second argument is true for every message but the last. A failed send ends the
            // sender, and the reads then come up short.
            if (!transport->sendMsg(message, i + 1 < count))
                return;
        }
    });
    int received = 0;
    for (; received < count; ++received) {
        std::optional<Message> echoed = transport->readMsg();
        if (!echoed)
            break;
        if (bytesOf(*echoed) != bytesOf(messageWith(payloadOf(received)))) {
            ADD_FAILURE() << "message " << received << " differs";
            break;
        }
    }
    finished = true;
    sender.join();
    watchdog.join();
    EXPECT_EQ(received, count);
}

TEST_F(TlsTransport, SendIsNotHeldUpByAReadWaitingForData)
{
    TlsTestServer server(certificates().serverCert, certificates().serverKey);
    auto transport = makeTransport("localhost", server.port());
    ASSERT_EQ(transport->connect(), "");
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        // Each round starts a read with nothing yet to read, and after 300 ms that read is
        // waiting. The send must still finish within 750 ms, and its echo then completes the read.
        auto reading = std::async(std::launch::async, [&] { return transport->readMsg(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the read is waiting now
        Message message = messageWith(compressiblePayload(1000));
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(transport->sendMsg(message, false));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(750));
        ASSERT_EQ(reading.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_TRUE(reading.get().has_value());
    }
}

TEST_F(TlsTransport, VanishedServerEndsTheReadAndCloseEndsItPromptly)
{
    {
        TlsTestServer server(certificates().serverCert, certificates().serverKey);
        auto transport = makeTransport("localhost", server.port());
        ASSERT_EQ(transport->connect(), "");
        expectRoundTrip(*transport, {1});
        // Once the server drops the connection, the read ends without a message, an abrupt
        // disconnect is logged for link id 12, and the connection-reset error is kept as the last
        // TLS error.
        server.dropConnection();
        EXPECT_FALSE(transport->readMsg().has_value());
        EXPECT_TRUE(log.contains(wxLOG_Message, "Connection 12 remotely disconnected abruptly (rx)"));
        EXPECT_EQ(transport->getLastSSLError(), MBEDTLS_ERR_NET_CONN_RESET);
    }
    TlsTestServer server(certificates().serverCert, certificates().serverKey);
    auto transport = makeTransport("localhost", server.port());
    ASSERT_EQ(transport->connect(), "");
    auto reading = std::async(std::launch::async, [&] { return transport->readMsg(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // receiveStop is set before close, and together they must end the waiting read within 3 s with
    // no message.
    link.receiveStop = true;
    transport->close();
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_FALSE(reading.get().has_value());
    // After freeSSL no peer certificate is left to describe, so the info is empty.
    transport->freeSSL();
    EXPECT_EQ(transport->getPeerCertificateInfo(), "");
}

} // namespace
