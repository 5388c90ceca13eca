/*
 * Tests the fake server's frame encoder and decoder against the test client's own independent
 * framing code. A frame is an 8-byte header holding the compressed and uncompressed sizes,
 * followed by the body. The encoder cases check when LZ4 compression is chosen. The decoder cases
 * check reassembly from single bytes, decoding of a block compressed by LZ4 directly, the frame
 * size limit, and that every corrupt stream leaves the decoder failed for good.
 */
#include "TestClient.h"

#include "fakeserver/FrameCodec.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <random>

using fakeserver::FrameDecoder;
using fakeserver::Message;
using testclient::Bytes;

namespace {

// Builds a message exactly `total` bytes long: the 33-byte header plus `total - 33` payload bytes,
// so `total` must be at least 33. With `compressible` false the payload is filled with random
// bytes from a fixed seed, which gives the same incompressible data on every run.
Message messageOfSize(std::size_t total, bool compressible)
{
    Bytes payload(total - 33, 'a');
    std::mt19937 random(7);
    if (!compressible) {
        for (auto& byte : payload)
            byte = static_cast<std::uint8_t>(random());
    }
    return Message{testclient::message(0x42, payload)};
}

// Splits an encoded frame into its two header sizes and body. It also checks that the body's
// length matches the compressed size when that is nonzero, and the uncompressed size otherwise.
testclient::Frame splitFrame(const Bytes& bytes)
{
    testclient::Frame frame{testclient::u32(bytes, 0), testclient::u32(bytes, 4), Bytes(bytes.begin() + 8, bytes.end())};
    const std::size_t bodySize = frame.compressedSize != 0 ? frame.compressedSize : frame.uncompressedSize;
    EXPECT_EQ(bytes.size(), 8 + bodySize);
    return frame;
}

// One encoder case: the message size, the compression limit passed to encodeFrame, whether the
// payload compresses, and whether the frame is expected to carry a compressed body.
struct EncodeCase {
    const char* name;
    std::size_t total;
    std::size_t compressionLimit;
    bool compressible;
    bool expectCompressed;
};

class EncodeFrame : public testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeFrame, CompressesOnlyAboveTheLimitAndWhenItFits)
{
    const EncodeCase& c = GetParam();
    const Message message = messageOfSize(c.total, c.compressible);
    // The uncompressed size must always be the whole message. A nonzero compressed size marks a
    // compressed body, and decoding it must give the message back.
    const testclient::Frame frame = splitFrame(fakeserver::encodeFrame(message, c.compressionLimit));
    EXPECT_EQ(frame.uncompressedSize, c.total);
    EXPECT_EQ(frame.compressedSize != 0, c.expectCompressed);
    EXPECT_EQ(frame.message(), message.bytes);
}

// 384 is not compressed and 385 is, so compression starts only above the limit. The 65536-byte
// random message stays plain because its compressed block would not be smaller. With a limit of 0,
// even a bare 33-byte header is compressed.
INSTANTIATE_TEST_SUITE_P(
    Cases, EncodeFrame,
    testing::Values(EncodeCase{"AtDefaultLimit", 384, 384, true, false},
                    EncodeCase{"OneAboveDefaultLimit", 385, 384, true, true},
                    EncodeCase{"HeaderOnlyWithLimitZero", 33, 0, true, true},
                    EncodeCase{"IncompressibleAboveLimit", 65536, 384, false, false},
                    EncodeCase{"LowLimit", 200, 100, true, true},
                    EncodeCase{"Large", 1 << 20, 384, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

Bytes concat(const std::vector<Bytes>& parts)
{
    Bytes all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Feeding one byte per call forces the decoder to keep partial headers and bodies between calls.
// The 43-byte first frame stays plain, while the 5000-byte message goes out compressed.
TEST(FrameDecoder, ReassemblesFramesFedByteByByte)
{
    const Message small{testclient::message(10)};
    const Message big = messageOfSize(5000, true);
    const Bytes stream = concat({fakeserver::encodeFrame(small, 384), fakeserver::encodeFrame(big, 384)});
    FrameDecoder decoder;
    for (const std::uint8_t byte : stream)
        decoder.feed(Bytes{byte});
    ASSERT_FALSE(decoder.failed());
    ASSERT_TRUE(decoder.hasMessage());
    EXPECT_EQ(decoder.takeMessage().bytes, small.bytes);
    ASSERT_TRUE(decoder.hasMessage());
    EXPECT_EQ(decoder.takeMessage().bytes, big.bytes);
    // Both messages come out in the order they were sent, and nothing is left queued.
    EXPECT_FALSE(decoder.hasMessage());
}

TEST(FrameDecoder, DecodesAClientCompressedBlock)
{
    const Bytes message = messageOfSize(1000, true).bytes;
    // Compresses with LZ4 directly rather than through encodeFrame, so the decoder is checked
    // against a block it did not produce itself.
    Bytes block(LZ4_compressBound(static_cast<int>(message.size())));
    const int size = LZ4_compress_default(reinterpret_cast<const char*>(message.data()),
                                          reinterpret_cast<char*>(block.data()), static_cast<int>(message.size()),
                                          static_cast<int>(block.size()));
    block.resize(static_cast<std::size_t>(size));
    Bytes frame(8, 0);
    // Only the low two bytes of each little-endian size are written, which is enough because both
    // the 1000-byte message and its block fit in 16 bits.
    frame[0] = static_cast<std::uint8_t>(size);
    frame[1] = static_cast<std::uint8_t>(size >> 8);
    frame[4] = static_cast<std::uint8_t>(message.size());
    frame[5] = static_cast<std::uint8_t>(message.size() >> 8);
    frame.insert(frame.end(), block.begin(), block.end());
    FrameDecoder decoder;
    decoder.feed(frame);
    ASSERT_TRUE(decoder.hasMessage());
    EXPECT_EQ(decoder.takeMessage().bytes, message);
}

struct CorruptCase {
    const char* name;
    Bytes stream;
};

class CorruptStream : public testing::TestWithParam<CorruptCase> {};

// Each stream is fed first, then a valid plain frame. The failure must stick, so even that good
// frame is never delivered.
TEST_P(CorruptStream, FailsAndDeliversNothingAfterwards)
{
    FrameDecoder decoder;
    decoder.feed(GetParam().stream);
    decoder.feed(testclient::plainFrame(testclient::message(10)));
    EXPECT_TRUE(decoder.failed());
    EXPECT_FALSE(decoder.hasMessage());
}

// 52,428,801 = 0x03200001, one above the frame limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, CorruptStream,
    testing::Values(CorruptCase{"UncompressedSizeAboveLimit", {0, 0, 0, 0, 0x01, 0x00, 0x20, 0x03}},
                    CorruptCase{"CompressedSizeAboveLimit", {0x01, 0x00, 0x20, 0x03, 0x40, 0, 0, 0}},
                    CorruptCase{"UndecodableBlock", {4, 0, 0, 0, 40, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}},
                    CorruptCase{"EmptyMessage", {0, 0, 0, 0, 0, 0, 0, 0}},
                    CorruptCase{"LengthFieldDisagrees",
                                testclient::plainFrame(Bytes{10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0})}),
    [](const auto& info) { return std::string(info.param.name); });

// The limit is inclusive: a 33-byte header plus `kFrameLimit - 33` payload bytes makes a plain
// frame of exactly kFrameLimit bytes, and it must be accepted.
TEST(FrameDecoder, AcceptsAMessageOfExactlyTheFrameLimit)
{
    Bytes message = testclient::message(0x42, Bytes(fakeserver::kFrameLimit - 33, 0));
    FrameDecoder decoder;
    decoder.feed(testclient::plainFrame(message));
    ASSERT_TRUE(decoder.hasMessage());
    EXPECT_EQ(decoder.takeMessage().bytes.size(), fakeserver::kFrameLimit);
}

}  // namespace
