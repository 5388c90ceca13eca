/*
 * Checks base58Encode and base58Decode against known vectors, and checks decoding into a buffer
 * whose size the caller fixes: the value is right-aligned and zero-filled. Values too large for
 * the buffer, and characters outside the alphabet, make decoding fail and leave the buffer as it
 * was. Random round trips of 16-byte identities and 4-byte pins close the tests, with their text
 * lengths bounded.
 */
#include "app/Base58.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

namespace {

std::vector<std::uint8_t> bytesOf(std::string_view text)
{
    return {text.begin(), text.end()};
}

TEST(Base58Test, KnownVectorsEncodeAndDecode)
{
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::string text;
    };
    // Worked value: 0x3a is 58, which is 1·58 + 0. Its digits are 1 and 0, written with the
    // alphabet's second and first characters as "21". 0x39 is 57, the last character "z". Each
    // leading zero byte becomes one "1".
    const std::vector<Case> cases = {
        {{}, ""},
        {bytesOf("Hello World!"), "2NEpo7TZRRrLZSi2U"},
        {bytesOf("The quick brown fox jumps over the lazy dog."),
         "USm3fpXnKG5EUBx2ndxBDMPVciP5hGey2Jh4NDv6gmeo1LkMeiKrLJUUBk6Z"},
        {{0x00}, "1"},
        {{0x00, 0x00, 0x00}, "111"},
        {{0x39}, "z"},
        {{0x3a}, "21"},
        {{0x00, 0x00, 0x28, 0x7f, 0xb4, 0xcd}, "11233QC4"},
        {{0xff, 0xff, 0xff, 0xff}, "7YXq9G"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base58Encode(c.bytes), c.text);
        // Prefilled with 0xaa so that any byte the decoder fails to write makes the comparison
        // fail.
        std::vector<std::uint8_t> decoded(c.bytes.size(), 0xaa);
        ASSERT_TRUE(base58Decode(c.text, decoded));
        EXPECT_EQ(decoded, c.bytes);
    }
}

TEST(Base58Test, DecodeIsRightAlignedAndZeroFilled)
{
    std::array<std::uint8_t, 4> pin;
    pin.fill(0xaa);
    // 58 goes in the last byte, and the three bytes in front are overwritten with zeros.
    ASSERT_TRUE(base58Decode("21", pin));
    EXPECT_EQ(pin, (std::array<std::uint8_t, 4>{0, 0, 0, 0x3a}));

    // The leading "1" is a zero digit and adds no value, so only 57 (0x39) remains.
    ASSERT_TRUE(base58Decode("1z", pin));
    EXPECT_EQ(pin, (std::array<std::uint8_t, 4>{0, 0, 0, 0x39}));

    // Leading "1"s stand for zero bytes, even more of them than fit.
    ASSERT_TRUE(base58Decode("111111", pin));
    EXPECT_EQ(pin, (std::array<std::uint8_t, 4>{0, 0, 0, 0}));

    ASSERT_TRUE(base58Decode("", pin));
    EXPECT_EQ(pin, (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
}

TEST(Base58Test, ValueTooLargeOrForeignCharacterFails)
{
    const std::array<std::uint8_t, 4> untouched{1, 2, 3, 4};
    const char* const cases[] = {
        "7YXq9H",          // 2^32, one more than fits
        "zzzzzzzzz",       // far too large
        "11117YXq9H",      // leading zero digits do not help
        "0",               // zero is not in the alphabet
        "2NEpO",           // neither is O
        "I1", "l1",
        "2NE po",
        "2NE-po",
        "\xc3\xbc",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        auto pin = untouched;
        EXPECT_FALSE(base58Decode(text, pin));
        EXPECT_EQ(pin, untouched);
    }
    auto pin = untouched;
    // The string_view carries an explicit length of 3, so the NUL is part of the input and is
    // rejected as a foreign character.
    EXPECT_FALSE(base58Decode(std::string_view("21\0", 3), pin));
    EXPECT_EQ(pin, untouched);

    std::array<std::uint8_t, 0> nothing;
    // A zero-size buffer still takes the value zero, but the value 1 ("2") does not fit.
    EXPECT_TRUE(base58Decode("1", nothing));
    EXPECT_FALSE(base58Decode("2", nothing));
}

TEST(Base58Test, IdentitiesAndPinsRoundTrip)
{
    // A fixed seed makes all 200 rounds the same on every run.
    std::mt19937 random(58);
    for (int round = 0; round < 200; ++round) {
        std::array<std::uint8_t, 16> identity;
        std::array<std::uint8_t, 4> pin;
        for (auto& b : identity)
            b = static_cast<std::uint8_t>(random());
        for (auto& b : pin)
            b = static_cast<std::uint8_t>(random());
        // Some with leading zero bytes.
        if (round % 4 == 0)
            identity[0] = identity[1] = 0;
        if (round % 5 == 0)
            pin[0] = 0;

        const std::string identityText = base58Encode(identity);
        const std::string pinText = base58Encode(pin);
        // 58^22 exceeds 2^128 while 58^21 does not, so 16 bytes need at most 22 characters. For 4
        // bytes the largest value, "7YXq9G", has 6.
        EXPECT_LE(identityText.size(), 22u);
        EXPECT_LE(pinText.size(), 6u);

        std::array<std::uint8_t, 16> identityBack{};
        std::array<std::uint8_t, 4> pinBack{};
        ASSERT_TRUE(base58Decode(identityText, identityBack));
        ASSERT_TRUE(base58Decode(pinText, pinBack));
        EXPECT_EQ(identityBack, identity);
        EXPECT_EQ(pinBack, pin);
    }
}

} // namespace
