// The framing over a real loopback TCP connection: the client end is a dialled
// TCPTransport, the test plays the server on the accepted socket.
#include <gtest/gtest.h>
#include <lz4.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "net/FrameTestHelpers.h"
#include "net/NetTestSupport.h"
#include "net/TCPTransport.h"

using namespace nettest;

namespace {

// Each test starts with a dialled transport and the accepted socket of its peer. A peer value of
// -1 marks that end as already closed, so TearDown leaves it alone.
class PlainFraming : public testing::Test {
protected:
    void SetUp() override { dial(); }
    void TearDown() override
    {
        if (peer >= 0)
            ::close(peer);
    }

    void dial()
    {
        // Replacing the unique_ptr destroys any earlier transport, so dial can be called again
        // after a test has ended the previous connection.
        transport = std::make_unique<TCPTransport>(&app, "127.0.0.1", listener.port(), false);
        // Id 7 is the number that appears in the logged texts, as in "Connection 7 remotely
        // disconnected".
        link.id = 7;
        transport->setConnection(&link);
        // connect reports success with an empty string.
        ASSERT_EQ(transport->connect(), "");
        peer = listener.accept();
        ASSERT_GE(peer, 0);
        link.state = 1;
    }

    // Sends copies of `message` until a send fails (the first ones may still fit the socket
    // buffer of a peer that is gone); true when one failed, `message` then holds the one
    // that did not go out.
    bool sendUntilFailure(Message& message)
    {
        // The payload is copied first because a successful send empties `message`.
        const std::vector<std::uint8_t> payload(message.payload(), message.payload() + message.payloadLength());
        // There are at most 100 attempts, 5 ms apart, which gives a vanished peer about half a
        // second to make a send fail.
        for (int i = 0; i < 100; ++i) {
            if (!transport->sendMsg(message, false))
                return true;
            message = messageWith(payload);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Closes the test's end with a reset instead of an orderly close.
    void resetPeer()
    {
        // Lingering on with a zero timeout makes close send a reset (RST) instead of an orderly
        // FIN.
        const linger abort{1, 0};
        setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(peer);
        // Marking the peer as closed keeps TearDown from closing it a second time.
        peer = -1;
    }

    MapApplication app;
    Listener listener;
    ConnectionLink link;
    std::unique_ptr<TCPTransport> transport;
    int peer = -1;
    // This log captures everything the test logs, so several tests expect its count to stay zero.
    CapturedLog log;
};

TEST_F(PlainFraming, MessagesCrossBothWaysCompressedOnlyAboveTheLimitAndWhenItHelps)
{
    enum class Body { compressible, random };
    struct Case {
        std::uint32_t total; // message size
        Body body;
        bool compressed;
    };
    // The cases place the compression limit between 384 and 385 bytes of message. Random bodies
    // stay uncompressed even above the limit, because LZ4 does not make them smaller. 3 << 20 is 3
    // MiB.
    const Case cases[] = {
        {33, Body::compressible, false},       {384, Body::compressible, false},
        {385, Body::compressible, true},
        {70000, Body::compressible, true},     {70000, Body::random, false},
        {3 << 20, Body::compressible, true},   {3 << 20, Body::random, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.total << (c.body == Body::random ? " random" : " compressible"));
        // The case size counts the message header too, so only the remainder becomes payload.
        const std::size_t payloadLength = c.total - wire::headerSize;
        Message message = messageWith(c.body == Body::random ? randomBytes(payloadLength, c.total)
                                                              : compressiblePayload(payloadLength));
        const std::vector<std::uint8_t> sent = bytesOf(message);

        // The peer reads concurrently: a large frame does not fit the socket buffers.
        auto received = std::async(std::launch::async, [this] {
            RawFrame frame;
            // Without this concurrent reader, sendMsg would block once the socket buffers filled
            // with a large frame.
            EXPECT_TRUE(readFrame(peer, frame));
            return frame;
        });
        ASSERT_TRUE(transport->sendMsg(message, false));
        EXPECT_TRUE(message.empty()) << "a sent message is freed";
        const RawFrame frame = received.get();
        EXPECT_EQ(frame.uncompressedSize, c.total);
        EXPECT_EQ(frame.compressedSize != 0, c.compressed);
        if (c.compressed) {
            // A frame that is sent compressed must be smaller than the message it carries.
            EXPECT_LT(frame.compressedSize, c.total);
        }
        EXPECT_EQ(decodedBody(frame), sent);

        // The same frame back towards the client reads as the same message.
        auto echoed = std::async(std::launch::async, [&] {
            return writeFrameHeader(peer, frame.compressedSize, frame.uncompressedSize) &&
                   writeAll(peer, frame.body.data(), frame.body.size());
        });
        std::optional<Message> back = transport->readMsg();
        ASSERT_TRUE(echoed.get());
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(bytesOf(*back), sent);
    }
    // The count covers every case together, so not one round trip may log anything.
    EXPECT_EQ(log.count(), 0u);
}

TEST_F(PlainFraming, CompressionLimitComesFromTheSettingReadWhenTheTransportIsMade)
{
    app.values["/Transport/CompressionLimit"] = "1000";
    ::close(peer);
    dial();
    app.values["/Transport/CompressionLimit"] = "100"; // too late for this transport

    // With a limit of 1000, a 1000-byte message stays plain and a 1001-byte one is compressed:
    // only sizes above the limit are compressed.
    for (auto [total, compressed] : {std::pair{1000u, false}, std::pair{1001u, true}}) {
        SCOPED_TRACE(total);
        Message message = messageWith(compressiblePayload(total - wire::headerSize));
        ASSERT_TRUE(transport->sendMsg(message, true));
        RawFrame frame;
        ASSERT_TRUE(readFrame(peer, frame));
        EXPECT_EQ(frame.compressedSize != 0, compressed);
    }
}

TEST_F(PlainFraming, MessageOfExactlyTheFrameLimitIsSentAndOneByteMoreIsRefused)
{
    // The payload fills the message up to exactly wire::frameLimit bytes. It is compressible, but
    // the frame still reports its full uncompressed size.
    Message largest = messageWith(std::vector<std::uint8_t>(wire::frameLimit - wire::headerSize, 0x55));
    auto received = std::async(std::launch::async, [this] {
        RawFrame frame;
        EXPECT_TRUE(readFrame(peer, frame));
        return frame.uncompressedSize;
    });
    ASSERT_TRUE(transport->sendMsg(largest, false));
    EXPECT_EQ(received.get(), wire::frameLimit);
    EXPECT_FALSE(link.errorFlag);

    // One byte more is refused before anything is written. The message stays with the caller, the
    // link's errorFlag is set and an error is logged.
    Message tooBig = Message::allocate(wire::frameLimit - wire::headerSize + 1);
    EXPECT_FALSE(transport->sendMsg(tooBig, false));
    EXPECT_FALSE(tooBig.empty()) << "a refused message stays with the caller";
    EXPECT_TRUE(link.errorFlag);
    EXPECT_TRUE(log.contains(wxLOG_Error, "Msg too big (52428801 bytes) to send!"));
}

TEST_F(PlainFraming, CorruptFramesEndTheReceiveSideWithTheirText)
{
    // A valid block of 200 bytes of message, for frames that lie about what it holds.
    Message sample = messageWith(compressiblePayload(200 - wire::headerSize));
    // LZ4_compressBound gives the worst-case output size. The vector is then cut to the bytes LZ4
    // actually wrote.
    std::vector<std::uint8_t> block(LZ4_compressBound(200));
    block.resize(LZ4_compress_default(reinterpret_cast<const char*>(sample.data()),
                                      reinterpret_cast<char*>(block.data()), 200, int(block.size())));
    Message lyingLength = Message::allocate(7);
    // The header's payload-length field is rewritten to claim 6 bytes while the message carries 7.
    WireWriter(lyingLength.data(), lyingLength.size()).u32le(wire::payloadLengthOffset, 6);

    struct Case {
        const char* name;
        std::uint32_t compressedSize, uncompressedSize;
        std::vector<std::uint8_t> body;
        wxString text;
    };
    // The "garbage block" text is matched only up to the minus sign, because LZ4's negative error
    // code is not fixed. The "block decodes shorter" case claims 300 bytes for a block that holds
    // 200.
    const Case cases[] = {
        {"uncompressed above the limit", 0, wire::frameLimit + 1, {},
         "Data stream corruption, compressedSize=0, uncompressedSize=52428801"},
        {"compressed above the limit", wire::frameLimit + 1, 100, {},
         "Data stream corruption, compressedSize=52428801, uncompressedSize=100"},
        {"empty frame", 0, 0, {}, "Data stream corruption, compressedSize=0, uncompressedSize=0"},
        {"shorter than a header", 0, 32, {}, "Data stream corruption, compressedSize=0, uncompressedSize=32"},
        {"payload length disagrees", 0, 40, bytesOf(lyingLength),
         "Data stream corruption, compressedSize=0, uncompressedSize=40"},
        {"garbage block", 8, 200, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
         "Message decompression error (200:8:-"},
        {"block decodes shorter", std::uint32_t(block.size()), 300, block,
         wxString::Format("Message decompression error (300:%zu:200)", block.size())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog caseLog;
        ASSERT_TRUE(writeFrameHeader(peer, c.compressedSize, c.uncompressedSize));
        ASSERT_TRUE(writeAll(peer, c.body.data(), c.body.size()));
        const std::uint8_t marker[4] = {1, 2, 3, 4};
        // The marker follows each corrupt frame to show where the transport stopped reading.
        ASSERT_TRUE(writeAll(peer, marker, sizeof marker));

        EXPECT_FALSE(transport->readMsg().has_value());
        EXPECT_TRUE(caseLog.containsPart(c.text));
        // Nothing past the frame's own body was consumed.
        std::uint8_t next[4] = {};
        // Reading the marker intact proves that the rejected frame consumed only its header and
        // its own body. This holds for the cases with an empty body too.
        ASSERT_GT(transport->readFully(next, sizeof next), 0);
        EXPECT_TRUE(std::equal(next, next + 4, marker));
    }
}

TEST_F(PlainFraming, PeerGoingAwayMidFrameEndsTheReadWithItsText)
{
    struct Case {
        const char* name;
        std::size_t bytesBeforeEnd; // of a 100-byte message's frame
        bool reset;
        wxString text;
    };
    const Case cases[] = {
        {"closed before a frame", 0, false, "Connection 7 remotely disconnected gracefully (rx)"},
        {"closed inside the header", 5, false, "Connection 7 remotely disconnected gracefully (rx)"},
        {"closed inside the body", 8 + 50, false, "Connection 7 remotely disconnected gracefully (rx)"},
        {"reset inside the body", 8 + 50, true, "Connection 7 remotely disconnected abruptly (rx)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog caseLog;
        std::vector<std::uint8_t> frame(8);
        // The header says the frame is uncompressed and carries 100 bytes. The 67-byte payload
        // makes a message of exactly that size.
        WireWriter(frame.data(), frame.size()).u32le(4, 100);
        const std::vector<std::uint8_t> message = bytesOf(messageWith(std::vector<std::uint8_t>(67, 1)));
        frame.insert(frame.end(), message.begin(), message.end());
        // The peer sends 0 bytes, 5 (inside the header) or 58 (8 header bytes plus 50 body bytes)
        // before it goes away.
        ASSERT_TRUE(writeAll(peer, frame.data(), c.bytesBeforeEnd));
        if (c.reset)
            resetPeer();
        else
            ::close(std::exchange(peer, -1));

        EXPECT_FALSE(transport->readMsg().has_value());
        EXPECT_TRUE(caseLog.contains(wxLOG_Message, c.text));
        // Each case ends its connection, so the next case needs a fresh one.
        dial();
    }
}

TEST_F(PlainFraming, OnlyTheDirectionThatFailsFirstReports)
{
    // Once the send side has ended, a failing read logs nothing.
    link.sendEnded = true;
    ::close(std::exchange(peer, -1));
    EXPECT_FALSE(transport->readMsg().has_value());
    EXPECT_EQ(log.count(), 0u);

    dial();
    // Likewise, once the receive side has ended, a failing send logs nothing.
    link.receiveEnded = true;
    resetPeer();
    Message message = messageWith(std::vector<std::uint8_t>(1000, 3));
    EXPECT_TRUE(sendUntilFailure(message));
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(log.count(), 0u);
}

TEST_F(PlainFraming, SendToAVanishedPeerFailsWithItsText)
{
    resetPeer();
    Message message = messageWith({1, 2, 3});
    EXPECT_TRUE(sendUntilFailure(message));
    EXPECT_FALSE(message.empty()) << "a message that did not go out stays with the caller";
    // Depending on which error the failing send sees, either of these two texts is accepted.
    EXPECT_TRUE(log.contains(wxLOG_Message, "Connection 7 remotely disconnected abruptly (tx size)") ||
                log.contains(wxLOG_Message, "Connection 7 sending msg size didnt complete due to error 32, " +
                                                wxString(strerror(EPIPE))));
}

TEST_F(PlainFraming, ReceiveStopEndsReadingWithoutAMessage)
{
    Message message = messageWith({1, 2, 3});
    ASSERT_TRUE(transport->sendMsg(message, false));
    RawFrame frame;
    ASSERT_TRUE(readFrame(peer, frame));
    // The small message went out uncompressed, so echoing its body with a zero compressed size
    // gives a valid frame.
    ASSERT_TRUE(writeFrameHeader(peer, 0, frame.uncompressedSize));
    ASSERT_TRUE(writeAll(peer, frame.body.data(), frame.body.size()));

    link.receiveStop = true;
    std::uint8_t buffer[8];
    // Even with a whole frame waiting, a set receiveStop makes readFully return 0 and readMsg
    // return no message.
    EXPECT_EQ(transport->readFully(buffer, sizeof buffer), 0);
    EXPECT_FALSE(transport->readMsg().has_value());
}

TEST_F(PlainFraming, CloseWakesABlockedRead)
{
    // Half a frame arrives, then the teardown stops the receive loop and closes the transport.
    ASSERT_TRUE(writeFrameHeader(peer, 0, 100));
    auto reading = std::async(std::launch::async, [this] { return transport->readMsg(); });
    // The pause lets the reader reach its blocking read before the stop and close.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    link.receiveStop = true;
    transport->close();
    // A read still blocked after five seconds fails the test instead of hanging it.
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(reading.get().has_value());
}

TEST_F(PlainFraming, PeerAddressIsKnownOnlyWhileConnected)
{
    link.state = 4; // connecting
    EXPECT_EQ(transport->getPeerAddress(), "");
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // The address is refused with ENOTCONN while the link is not logged in.
    EXPECT_EQ(transport->getPeerName(reinterpret_cast<sockaddr*>(&address), &length), ENOTCONN);
    link.state = 3; // logged in
    EXPECT_EQ(transport->getPeerAddress(), "127.0.0.1");
    // This transport has no certificate information to report.
    EXPECT_EQ(transport->getPeerCertificateInfo(), "");
}

} // namespace
