// The rendezvous transport over real UDP sockets on loopback: the client's end is the
// transport on one socket, the server's end an ENet link on another, as if the rendezvous
// had punched the path between them.
#include <gtest/gtest.h>
#include <lz4.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <netinet/in.h>

#include <chrono>
#include <future>

#include "app/Base58.h"
#include "net/FrameTestHelpers.h"
#include "net/LoopbackRendezvousPath.h"
#include "net/NetTestSupport.h"
#include "net/TuvoriTransport.h"
#include "net/WireFields.h"

using namespace nettest;
using namespace std::chrono_literals;

namespace {

const RendezvousId kPeerId = {0x5E, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

std::vector<std::uint8_t> frameHeader(std::uint32_t compressedSize, std::uint32_t uncompressedSize)
{
    std::vector<std::uint8_t> header(8);
    WireWriter fields(header.data(), header.size());
    fields.u32le(0, compressedSize);
    fields.u32le(4, uncompressedSize);
    return header;
}

// The server's end of TLS over its ENet link: the handshake with the test server
// certificate, then every byte read is written back.
class EchoTlsServer {
public:
    EchoTlsServer()
    {
        mbedtls_ssl_init(&ssl);
        mbedtls_ssl_config_init(&config);
        mbedtls_x509_crt_init(&certificate);
        mbedtls_pk_init(&key);
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&random);
        if (mbedtls_ctr_drbg_seed(&random, mbedtls_entropy_func, &entropy, nullptr, 0) != 0 ||
            mbedtls_x509_crt_parse_file(&certificate, certificates().serverCert.c_str()) != 0 ||
            mbedtls_pk_parse_keyfile(&key, certificates().serverKey.c_str(), nullptr) != 0 ||
            mbedtls_ssl_config_defaults(&config, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                        MBEDTLS_SSL_PRESET_DEFAULT) != 0 ||
            mbedtls_ssl_conf_own_cert(&config, &certificate, &key) != 0)
            throw std::runtime_error("cannot set up the test TLS server");
        mbedtls_ssl_conf_rng(&config, mbedtls_ctr_drbg_random, &random);
        if (mbedtls_ssl_setup(&ssl, &config) != 0)
            throw std::runtime_error("cannot set up the test TLS context");
    }
    ~EchoTlsServer()
    {
        mbedtls_ssl_free(&ssl);
        mbedtls_ssl_config_free(&config);
        mbedtls_x509_crt_free(&certificate);
        mbedtls_pk_free(&key);
        mbedtls_ctr_drbg_free(&random);
        mbedtls_entropy_free(&entropy);
    }

    // Until the client goes, or until `endAfter` bytes are echoed, when it ends its session
    // with the close notification and leaves the link up; the handshake's result.
    int serve(RendezvousEnetLink& link, std::size_t endAfter = SIZE_MAX)
    {
        mbedtls_ssl_set_bio(&ssl, &link, sendOver, receiveOver, nullptr);
        int result;
        while ((result = mbedtls_ssl_handshake(&ssl)) == MBEDTLS_ERR_SSL_WANT_READ ||
               result == MBEDTLS_ERR_SSL_WANT_WRITE) {
        }
        if (result != 0)
            return result;
        std::vector<unsigned char> buffer(20000);
        std::size_t echoed = 0;
        int read;
        while (echoed < endAfter && (read = mbedtls_ssl_read(&ssl, buffer.data(), buffer.size())) > 0) {
            for (int written = 0, sent; written < read; written += sent)
                if ((sent = mbedtls_ssl_write(&ssl, buffer.data() + written, std::size_t(read - written))) <= 0)
                    return 0;
            echoed += std::size_t(read);
        }
        if (echoed >= endAfter)
            mbedtls_ssl_close_notify(&ssl);
        return 0;
    }

private:
    static int sendOver(void* link, const unsigned char* buffer, std::size_t length)
    {
        const std::int32_t sent = static_cast<RendezvousEnetLink*>(link)->send(buffer, length);
        return sent > 0 ? sent : MBEDTLS_ERR_NET_SEND_FAILED;
    }
    static int receiveOver(void* link, unsigned char* buffer, std::size_t length)
    {
        const std::int32_t received = static_cast<RendezvousEnetLink*>(link)->recv(buffer, length);
        return received >= 0 ? received : MBEDTLS_ERR_NET_RECV_FAILED;
    }

    mbedtls_ssl_context ssl;
    mbedtls_ssl_config config;
    mbedtls_x509_crt certificate;
    mbedtls_pk_context key;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context random;
};

class TuvoriTransportTest : public testing::Test {
protected:
    // The two ends of a punched path; `clientWaits` is the role the rendezvous gave the
    // client's end.
    void makePath(bool clientWaits, bool tls = false)
    {
        LoopbackRendezvousPath path = makeLoopbackRendezvousPath(clientWaits, kPeerId);
        const std::uint16_t serverPort = portOf(path.server.localAddress);
        transport = std::make_unique<TuvoriTransport>(&app, "127.0.0.1", serverPort, tls, std::move(path.client));
        link.id = 7;
        link.state = 1;
        transport->setConnection(&link);
        serverEnd = std::make_unique<RendezvousEnetLink>(path.server);
    }

    void connectBoth(bool clientWaits)
    {
        makePath(clientWaits);
        auto serverConnected = std::async(std::launch::async, [&] { return serverEnd->connect(); });
        ASSERT_EQ(transport->connect(), "");
        ASSERT_EQ(serverConnected.get(), RendezvousLinkConnect::connected);
    }

    // One packet from the server's end.
    void serverSends(const std::vector<std::uint8_t>& bytes)
    {
        ASSERT_EQ(serverEnd->send(bytes.data(), bytes.size()), std::int32_t(bytes.size()));
    }

    // The next packet at the server's end, which must hold exactly `length` bytes.
    std::vector<std::uint8_t> serverReads(std::size_t length)
    {
        std::vector<std::uint8_t> bytes(length);
        EXPECT_EQ(serverEnd->recv(bytes.data(), length), std::int32_t(length));
        return bytes;
    }

    MapApplication app;
    ConnectionLink link;
    std::unique_ptr<TuvoriTransport> transport;
    std::unique_ptr<RendezvousEnetLink> serverEnd;
};

TEST_F(TuvoriTransportTest, WithNobodyAtThePeersEndEitherRoleTimesOutWithItsText)
{
    const wxString peer = wxString::FromUTF8(base58Encode(kPeerId));
    struct Case {
        bool clientWaits;
        wxString text;
    };
    for (const Case& each : {Case{true, "(Client Mode) Connection to Tuvori peer " + peer + " timed out"},
                             Case{false, "(Server Mode) Connection to Tuvori peer " + peer + " timed out"}}) {
        SCOPED_TRACE(each.text);
        makePath(each.clientWaits);
        serverEnd.reset(); // its socket stays silent
        EXPECT_EQ(transport->connect(), each.text);
        EXPECT_EQ(transport->send("x", 1, false), 0) << "a send without a connection";
    }
}

TEST_F(TuvoriTransportTest, TheTransportNamesItsPeer)
{
    makePath(false);
    EXPECT_EQ(transport->getTypeName(), "TuvoriTransport");
    EXPECT_TRUE(transport->needsConnect());
    EXPECT_TRUE(std::equal(kPeerId.begin(), kPeerId.end(), transport->getTransportId().begin()));
    EXPECT_EQ(transport->getPeerAddress(), "127.0.0.1");
    sockaddr_in tooSmall{};
    socklen_t length = sizeof tooSmall;
    EXPECT_EQ(transport->getPeerName(reinterpret_cast<sockaddr*>(&tooSmall), &length), -1);
}

TEST_F(TuvoriTransportTest, FramesTravelBothWaysAsOnePacketPerPieceInEitherRole)
{
    for (const bool clientWaits : {true, false}) {
        SCOPED_TRACE(clientWaits ? "waiting" : "connecting");
        CapturedLog log;
        connectBoth(clientWaits);
        EXPECT_TRUE(log.containsPart("is neither encrypted nor authenticated"));

        // Sent: the frame header and the body, one packet each, plain and compressed.
        Message small = messageWith({1, 2, 3});
        const auto smallBytes = bytesOf(small);
        ASSERT_TRUE(transport->sendMsg(small, false));
        EXPECT_EQ(serverReads(8), frameHeader(0, 36));
        EXPECT_EQ(serverReads(36), smallBytes);

        Message large = messageWith(compressiblePayload(4000));
        const auto largeBytes = bytesOf(large);
        ASSERT_TRUE(transport->sendMsg(large, false));
        auto header = serverReads(8);
        const std::uint32_t compressedSize = WireReader(header.data(), 8).u32le(0);
        ASSERT_GT(compressedSize, 0u);
        auto block = serverReads(compressedSize);
        std::vector<std::uint8_t> decoded(largeBytes.size());
        ASSERT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()),
                                      reinterpret_cast<char*>(decoded.data()), int(block.size()),
                                      int(decoded.size())),
                  int(decoded.size()));
        EXPECT_EQ(decoded, largeBytes);

        // Received: header and body as two packets, and as one packet read in two parts.
        const auto message = bytesOf(messageWith({9, 8, 7, 6}));
        serverSends(frameHeader(0, 37));
        serverSends(message);
        auto received = transport->readMsg();
        ASSERT_TRUE(received);
        EXPECT_EQ(bytesOf(*received), message);

        auto joined = frameHeader(0, 37);
        joined.insert(joined.end(), message.begin(), message.end());
        serverSends(joined);
        received = transport->readMsg();
        ASSERT_TRUE(received);
        EXPECT_EQ(bytesOf(*received), message);

        // A frame whose body would be larger than the packet that carries it is no message.
        serverSends(frameHeader(0, 40));
        serverSends(message);
        EXPECT_FALSE(transport->readMsg());
        EXPECT_TRUE(log.containsPart("Connection 7 receiving msg data didnt complete due to error 90"));

        transport.reset();
        serverEnd.reset();
    }
}

TEST_F(TuvoriTransportTest, CloseOrThePeerGoingWakesABlockedReadWithTheEndOfTheStream)
{
    for (const bool peerGoes : {true, false}) {
        SCOPED_TRACE(peerGoes ? "the peer goes" : "closed here");
        CapturedLog log;
        connectBoth(false);
        auto blocked = std::async(std::launch::async, [&] { return transport->readMsg(); });
        ASSERT_EQ(blocked.wait_for(200ms), std::future_status::timeout);
        if (peerGoes)
            serverEnd->close();
        else
            transport->close();
        EXPECT_FALSE(blocked.get());
        EXPECT_TRUE(log.contains("Connection 7 remotely disconnected gracefully (rx)"));
        if (!peerGoes) {
            EXPECT_EQ(transport->send("x", 1, false), 0) << "a send after close";
            Message message = messageWith({1});
            EXPECT_FALSE(transport->sendMsg(message, false));
        }
        transport.reset();
        serverEnd.reset();
    }
}

// TLS over the link: the server's chain verified against the CA file, and no server name to
// check, since a peer's address names nobody.
TEST_F(TuvoriTransportTest, OverTlsWithTheRightCaFramesTravelBothWays)
{
    app.values["/General/SSLCAFile"] = wxString::FromUTF8(certificates().caFile);
    CapturedLog log;
    EchoTlsServer server;
    makePath(false, true);
    auto served = std::async(std::launch::async, [&] {
        return serverEnd->connect() == RendezvousLinkConnect::connected ? server.serve(*serverEnd) : -1;
    });
    ASSERT_EQ(transport->connect(), "");
    EXPECT_TRUE(transport->getPeerCertificateInfo().Contains("localhost"));
    EXPECT_FALSE(log.containsPart("is neither encrypted nor authenticated"));

    // Small, compressed, and larger than one TLS record.
    for (const auto& payload : {std::vector<std::uint8_t>{1, 2, 3}, compressiblePayload(4000), randomBytes(40000, 5)}) {
        Message message = messageWith(payload);
        const auto sent = bytesOf(message);
        ASSERT_TRUE(transport->sendMsg(message, false));
        auto echoed = transport->readMsg();
        ASSERT_TRUE(echoed);
        EXPECT_EQ(bytesOf(*echoed), sent);
    }

    auto blocked = std::async(std::launch::async, [&] { return transport->readMsg(); });
    ASSERT_EQ(blocked.wait_for(200ms), std::future_status::timeout);
    transport->close();
    EXPECT_FALSE(blocked.get());
    EXPECT_TRUE(log.contains("Connection 7 remotely disconnected gracefully (rx)"));
    EXPECT_EQ(served.get(), 0);
}

// A peer that ends its TLS session in order, or whose link goes without a word: a read
// waiting for the next message ends with the end of the stream either way.
TEST_F(TuvoriTransportTest, OverTlsAPeerThatGoesEndsAWaitingRead)
{
    app.values["/General/SSLCAFile"] = wxString::FromUTF8(certificates().caFile);
    for (const bool endsSession : {true, false}) {
        SCOPED_TRACE(endsSession ? "the peer ends its session" : "the peer's link goes");
        CapturedLog log;
        Message message = messageWith({1, 2, 3});
        const auto sent = bytesOf(message);
        const std::size_t framed = 8 + sent.size(); // too small to be compressed
        EchoTlsServer server;
        makePath(false, true);
        auto served = std::async(std::launch::async, [&] {
            return serverEnd->connect() == RendezvousLinkConnect::connected
                       ? server.serve(*serverEnd, endsSession ? framed : SIZE_MAX)
                       : -1;
        });
        ASSERT_EQ(transport->connect(), "");
        ASSERT_TRUE(transport->sendMsg(message, false));
        auto echoed = transport->readMsg();
        ASSERT_TRUE(echoed);
        EXPECT_EQ(bytesOf(*echoed), sent);

        auto blocked = std::async(std::launch::async, [&] { return transport->readMsg(); });
        if (!endsSession) {
            ASSERT_EQ(blocked.wait_for(200ms), std::future_status::timeout);
            serverEnd->close();
        }
        EXPECT_FALSE(blocked.get());
        EXPECT_EQ(served.get(), 0);
        // Without the close notification the TLS layer still reads the end of the link as
        // the end of the stream.
        EXPECT_TRUE(log.contains("Connection 7 remotely disconnected gracefully (rx)"));
        if (!endsSession) {
            EXPECT_FALSE(transport->sendMsg(message, false)) << "a send to a peer that has gone";
        }
        transport.reset();
        serverEnd.reset();
    }
}

// The TLS layer waits for the peer's handshake as long as it hears from it, and gives up when
// it is silent for 5 seconds or its link goes.
TEST_F(TuvoriTransportTest, OverTlsAHandshakeThatHearsNothingFails)
{
    app.values["/General/SSLCAFile"] = wxString::FromUTF8(certificates().caFile);
    struct Case {
        const char* name;
        bool linkGoes;
        const char* textStart;
    };
    for (const Case& each : {Case{"silent peer", false, "Tuvori SSL Error -0x6800 during SSL handshake when connecting, "},
                             Case{"peer whose link goes", true,
                                  "Tuvori SSL Error -0x7280 during SSL handshake when connecting, "}}) {
        SCOPED_TRACE(each.name);
        makePath(true, true);
        // The peer's link takes the client's greeting and answers nothing.
        auto greeted = std::async(std::launch::async, [&] {
            if (serverEnd->connect() != RendezvousLinkConnect::connected)
                return false;
            std::vector<std::uint8_t> header(5);
            const bool heard = serverEnd->recv(header.data(), header.size()) == 5 && header[0] == 22;
            if (each.linkGoes)
                serverEnd->close();
            return heard;
        });
        const wxString error = transport->connect();
        EXPECT_TRUE(error.StartsWith(each.textStart)) << error;
        EXPECT_TRUE(greeted.get()) << "the greeting, a handshake record, reached the peer";
        Message message = messageWith({1});
        EXPECT_FALSE(transport->sendMsg(message, false)) << "no stream after a failed handshake";
        transport.reset();
        serverEnd.reset();
    }
}

TEST_F(TuvoriTransportTest, OverTlsAServerThatTheCaFileDoesNotVouchForIsRefused)
{
    struct Case {
        std::string caFile;
        wxString textStart;
    };
    for (const Case& each :
         {Case{certificates().otherCaFile, "Tuvori SSL Error -0x2700 during SSL handshake when connecting, "},
          Case{"", "You must specify the SSLCAFile in the settings when connecting via Tuvori. In the client"}}) {
        SCOPED_TRACE(each.textStart);
        app.values["/General/SSLCAFile"] = wxString::FromUTF8(each.caFile);
        EchoTlsServer server;
        makePath(true, true);
        auto served = std::async(std::launch::async, [&] {
            return serverEnd->connect() == RendezvousLinkConnect::connected ? server.serve(*serverEnd) : -1;
        });
        EXPECT_TRUE(transport->connect().StartsWith(each.textStart));
        transport.reset(); // the server's end learns that the client has gone
        served.get();
        serverEnd.reset();
    }
}

} // namespace
