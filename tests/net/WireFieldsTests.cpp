/*
 * Checks the bounds-checked byte reader and writer over an 8-byte sample: each integer width in
 * both byte orders, ranges, sub-readers, byte arrays and texts. A field that reaches past the end
 * reads as zero or an empty range, or for a write leaves the buffer untouched, and turns the
 * object's ok() false. has() only asks and leaves ok() alone. A const reader is still marked by a
 * failed read, so each case below starts from a fresh one.
 */
#include "net/WireFields.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <vector>

namespace {

// Adding a field's width to this offset wraps size_t around to a small number, so the reads at it
// only fail if the bounds check allows for the wrap.
constexpr std::size_t kFar = std::numeric_limits<std::size_t>::max() - 1;
// The last byte's top bit is set, so a signed read that takes 0x88 as its most significant byte
// comes out negative, e.g. s16le(6) reads 0x8807.
const std::array<std::uint8_t, 8> kBytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};

TEST(WireReaderTest, ReadsEachWidthInBothByteOrders)
{
    const WireReader reader(kBytes.data(), kBytes.size());
    EXPECT_EQ(reader.u8(7), 0x88);
    EXPECT_EQ(reader.u16le(0), 0x0201);
    EXPECT_EQ(reader.u16be(0), 0x0102);
    EXPECT_EQ(reader.u32le(1), 0x05040302u);
    EXPECT_EQ(reader.u32be(1), 0x02030405u);
    EXPECT_EQ(reader.u64le(0), 0x8807060504030201u);
    EXPECT_EQ(reader.u64be(0), 0x0102030405060788u);
    EXPECT_EQ(reader.s16le(6), static_cast<std::int16_t>(0x8807));
    EXPECT_EQ(reader.s32le(4), static_cast<std::int32_t>(0x88070605));
    EXPECT_EQ(reader.s64le(0), static_cast<std::int64_t>(0x8807060504030201u));
    EXPECT_TRUE(reader.ok());
}

// Every field that reaches past the end reads as nothing and marks the reader, whatever
// its offset (also one large enough to wrap around when added to the size).
TEST(WireReaderTest, FieldsOutsideTheBytesReadAsZeroAndFail)
{
    struct Case {
        const char* name;
        // A plain function pointer is enough because none of the lambdas captures anything.
        bool (*read)(const WireReader&);
    };
    const Case cases[] = {
        {"u8 at the end", [](const WireReader& r) { return r.u8(8) == 0; }},
        {"u16 across the end", [](const WireReader& r) { return r.u16le(7) == 0; }},
        {"u32 across the end", [](const WireReader& r) { return r.u32be(5) == 0; }},
        {"u64 from 1", [](const WireReader& r) { return r.u64le(1) == 0; }},
        {"range too long", [](const WireReader& r) { return r.range(4, 5).empty(); }},
        {"range far away", [](const WireReader& r) { return r.range(kFar, 4).empty(); }},
        {"u32 far away", [](const WireReader& r) { return r.u32le(kFar) == 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new reader for each case, since the previous case's failure would already have turned
        // ok() false.
        const WireReader reader(kBytes.data(), kBytes.size());
        EXPECT_TRUE(c.read(reader));
        EXPECT_FALSE(reader.ok());
    }
}

TEST(WireReaderTest, RangesRestAndSubReadersStayInside)
{
    const WireReader reader(kBytes.data(), kBytes.size());
    const auto middle = reader.range(2, 3);
    ASSERT_EQ(middle.size(), 3u);
    EXPECT_EQ(middle[0], 0x03);
    // A zero-length range exactly at the end is still inside the bytes, and rest() past the end is
    // simply empty; none of these counts as a failure.
    EXPECT_EQ(reader.range(8, 0).size(), 0u);
    EXPECT_EQ(reader.rest(5).size(), 3u);
    EXPECT_TRUE(reader.rest(8).empty());
    EXPECT_TRUE(reader.rest(100).empty());
    EXPECT_TRUE(reader.ok());

    // The sub-reader is clipped to the 2 bytes left after offset 6; its own failed read at 2 marks
    // only it, not the reader it came from.
    const WireReader tail = reader.sub(6, 10);
    EXPECT_EQ(tail.size(), 2u);
    EXPECT_EQ(tail.u16le(0), 0x8807);
    EXPECT_EQ(tail.u8(2), 0);
    EXPECT_FALSE(tail.ok());
    EXPECT_TRUE(reader.ok());
    EXPECT_EQ(reader.sub(20, 4).size(), 0u);
}

TEST(WireReaderTest, FieldsAndByteArraysAreReadWholeOrNotAtAll)
{
    const WireReader reader(kBytes.data(), kBytes.size());
    constexpr WireField kMiddle{2, 3};
    EXPECT_TRUE(reader.has(kMiddle));
    EXPECT_EQ(reader.range(kMiddle).size(), 3u);
    std::array<std::uint8_t, 2> two{};
    // The array's size is the width: 2 bytes from offset 6 fit, while 4 from offset 6 would need
    // byte 9, so that copy leaves the array at 9s and fails the reader.
    reader.copyTo(6, two);
    EXPECT_EQ(two, (std::array<std::uint8_t, 2>{0x07, 0x88}));
    EXPECT_TRUE(reader.ok());

    EXPECT_FALSE(reader.has(WireField{6, 3}));
    EXPECT_TRUE(reader.ok()); // asking is not reading
    std::array<std::uint8_t, 4> four = {9, 9, 9, 9};
    reader.copyTo(6, four);
    EXPECT_EQ(four, (std::array<std::uint8_t, 4>{9, 9, 9, 9}));
    EXPECT_FALSE(reader.ok());
}

TEST(WireReaderTest, TextsEndAtTheirNulTheirFieldOrTheBytes)
{
    const std::vector<std::uint8_t> bytes = {'a', 'b', 0, 'c', 'd', 'e', 'f'};
    const WireReader reader(bytes.data(), bytes.size());
    // A text ends at its nul, at its field width (3,2 gives "cd"), or at the end of the bytes
    // (3,100 gives "cdef"); at or past the end it is empty without failing.
    EXPECT_EQ(reader.text(0, 16), "ab");
    EXPECT_EQ(reader.text(3, 2), "cd");
    EXPECT_EQ(reader.text(3, 100), "cdef");
    EXPECT_EQ(reader.text(7, 4), "");
    EXPECT_EQ(reader.text(50, 4), "");
    EXPECT_EQ(reader.text(WireField{3, 3}), "cde");
    EXPECT_TRUE(reader.ok());
}

TEST(WireWriterTest, WritesEachWidthAndRefusesFieldsOutsideTheBuffer)
{
    std::array<std::uint8_t, 8> buffer{};
    WireWriter writer(buffer.data(), buffer.size());
    // Mixed orders rebuild kBytes: 0x0102 big-endian lands as 01 02, 0x0403 little-endian as 03
    // 04, 0x05060788 big-endian as 05 06 07 88.
    writer.u16be(0, 0x0102);
    writer.u16le(2, 0x0403);
    writer.u32be(4, 0x05060788);
    EXPECT_EQ(buffer, kBytes);
    EXPECT_TRUE(writer.ok());

    writer.u64le(0, 0x8807060504030201u);
    EXPECT_EQ(buffer, kBytes);
    writer.u64be(0, 0x0102030405060788u);
    EXPECT_EQ(buffer, kBytes);
    // -1 is written as four 0xff bytes over offsets 4 to 7.
    writer.s32le(4, -1);
    EXPECT_EQ(buffer[7], 0xff);
    EXPECT_TRUE(writer.ok());

    const std::array<std::uint8_t, 8> before = buffer;
    // Each write reaches past byte 7, and the unchanged buffer shows that none of them writes even
    // its bytes that would fit.
    writer.u32le(6, 0);
    writer.u8(8, 1);
    writer.range(7, std::vector<std::uint8_t>{1, 2});
    EXPECT_EQ(buffer, before);
    EXPECT_FALSE(writer.ok());
}

TEST(WireWriterTest, TextsAreCutToTheirRoom)
{
    std::array<std::uint8_t, 6> buffer{};
    WireWriter writer(buffer.data(), buffer.size());
    // Only 4 bytes of room from offset 1, so "hell" fills it with no nul inside; byte 5 keeps the
    // buffer's zero.
    writer.text(1, "hello world", 4);
    const std::array<std::uint8_t, 6> expected = {0, 'h', 'e', 'l', 'l', 0};
    EXPECT_EQ(buffer, expected);
    EXPECT_TRUE(writer.ok());
}

} // namespace
