#pragma once
// Bounded access to the fixed fields of bytes that cross a wire: a message's payload, a
// datagram, a packet. Offsets count from the start of the span the reader or writer is
// given, so each layout names its offsets once, from the start of its own bytes.
//
// A read never goes beyond the span: a field that does not lie wholly inside it reads as 0
// (an empty range, an empty text) and marks the reader as failed, so a parser can read its
// fixed fields and test ok() once. A writer works the same way over its buffer.
//
// Header-only and built on the standard library alone, so that every module can use it,
// including those that link nothing of the rest of the client.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

// A field of a layout that spans more than one value: where it starts and how many bytes it
// takes, so that a layout names both once.
struct WireField {
    std::size_t offset = 0;
    std::size_t size = 0;
};

class WireReader {
public:
    WireReader() = default;
    WireReader(const std::uint8_t* data, std::size_t size) : bytes(data, size) {}
    explicit WireReader(std::span<const std::uint8_t> bytes) : bytes(bytes) {}

    std::size_t size() const { return bytes.size(); }
    // Whether `count` bytes from `offset` lie inside the span.
    bool has(std::size_t offset, std::size_t count) const
    {
        return offset <= bytes.size() && count <= bytes.size() - offset;
    }
    bool has(WireField field) const { return has(field.offset, field.size); }
    // False once any read has asked for a field outside the span.
    bool ok() const { return !failed; }

    std::uint8_t u8(std::size_t offset) const { return at(offset, 1) ? bytes[offset] : 0; }
    std::uint16_t u16le(std::size_t offset) const { return static_cast<std::uint16_t>(le(offset, 2)); }
    std::uint16_t u16be(std::size_t offset) const { return static_cast<std::uint16_t>(be(offset, 2)); }
    std::uint32_t u32le(std::size_t offset) const { return static_cast<std::uint32_t>(le(offset, 4)); }
    std::uint32_t u32be(std::size_t offset) const { return static_cast<std::uint32_t>(be(offset, 4)); }
    std::uint64_t u64le(std::size_t offset) const { return le(offset, 8); }
    std::uint64_t u64be(std::size_t offset) const { return be(offset, 8); }
    std::int16_t s16le(std::size_t offset) const { return static_cast<std::int16_t>(u16le(offset)); }
    std::int32_t s32le(std::size_t offset) const { return static_cast<std::int32_t>(u32le(offset)); }
    std::int64_t s64le(std::size_t offset) const { return static_cast<std::int64_t>(u64le(offset)); }

    // Exactly `count` bytes from `offset`; empty (and failed) when they are not all there.
    std::span<const std::uint8_t> range(std::size_t offset, std::size_t count) const
    {
        return at(offset, count) ? bytes.subspan(offset, count) : std::span<const std::uint8_t>();
    }
    std::span<const std::uint8_t> range(WireField field) const { return range(field.offset, field.size); }
    // Copies the bytes from `offset` that fill `to`; leaves it as it is (and fails) when they
    // are not all there.
    template <std::size_t N>
    void copyTo(std::size_t offset, std::array<std::uint8_t, N>& to) const
    {
        const std::span<const std::uint8_t> from = range(offset, N);
        std::copy(from.begin(), from.end(), to.begin());
    }
    // Whatever lies from `offset` to the end, empty when nothing does; never fails.
    std::span<const std::uint8_t> rest(std::size_t offset) const
    {
        return offset < bytes.size() ? bytes.subspan(offset) : std::span<const std::uint8_t>();
    }
    // A text field of `fieldSize` bytes from `offset`: up to its first NUL, never past the
    // field nor past the received bytes. Never fails: a received text may end early.
    std::string_view text(std::size_t offset, std::size_t fieldSize) const
    {
        const std::span<const std::uint8_t> tail = rest(offset);
        const std::span<const std::uint8_t> field = tail.first(std::min(fieldSize, tail.size()));
        const void* nul = field.empty() ? nullptr : std::memchr(field.data(), 0, field.size());
        const std::size_t length =
            nul != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - field.data()) : field.size();
        return {reinterpret_cast<const char*>(field.data()), length};
    }
    std::string_view text(WireField field) const { return text(field.offset, field.size); }
    // A reader over the bytes from `offset` on, at most `count` of them.
    WireReader sub(std::size_t offset, std::size_t count) const
    {
        const std::span<const std::uint8_t> tail = rest(offset);
        return WireReader(tail.first(std::min(count, tail.size())));
    }

private:
    bool at(std::size_t offset, std::size_t count) const
    {
        if (has(offset, count))
            return true;
        failed = true;
        return false;
    }
    std::uint64_t le(std::size_t offset, std::size_t count) const
    {
        std::uint64_t value = 0;
        if (at(offset, count)) {
            for (std::size_t i = count; i-- > 0;)
                value = value << 8 | bytes[offset + i];
        }
        return value;
    }
    std::uint64_t be(std::size_t offset, std::size_t count) const
    {
        std::uint64_t value = 0;
        if (at(offset, count)) {
            for (std::size_t i = 0; i < count; ++i)
                value = value << 8 | bytes[offset + i];
        }
        return value;
    }

    std::span<const std::uint8_t> bytes;
    mutable bool failed = false;
};

class WireWriter {
public:
    WireWriter(std::uint8_t* data, std::size_t size) : bytes(data, size) {}
    explicit WireWriter(std::span<std::uint8_t> bytes) : bytes(bytes) {}

    std::size_t size() const { return bytes.size(); }
    // False once any write has aimed at a field outside the buffer; such a write writes
    // nothing.
    bool ok() const { return !failed; }

    void u8(std::size_t offset, std::uint8_t value)
    {
        if (at(offset, 1))
            bytes[offset] = value;
    }
    void u16le(std::size_t offset, std::uint16_t value) { le(offset, 2, value); }
    void u16be(std::size_t offset, std::uint16_t value) { be(offset, 2, value); }
    void u32le(std::size_t offset, std::uint32_t value) { le(offset, 4, value); }
    void u32be(std::size_t offset, std::uint32_t value) { be(offset, 4, value); }
    void u64le(std::size_t offset, std::uint64_t value) { le(offset, 8, value); }
    void u64be(std::size_t offset, std::uint64_t value) { be(offset, 8, value); }
    void s32le(std::size_t offset, std::int32_t value) { u32le(offset, static_cast<std::uint32_t>(value)); }
    void s64le(std::size_t offset, std::int64_t value) { u64le(offset, static_cast<std::uint64_t>(value)); }

    // The bytes as they are.
    void range(std::size_t offset, std::span<const std::uint8_t> value)
    {
        if (at(offset, value.size()) && !value.empty())
            std::memcpy(bytes.data() + offset, value.data(), value.size());
    }
    // A text into a field: at most `maxBytes` of its bytes (the caller keeps room for a
    // terminator when the field needs one); the rest of the field is left as it is.
    void text(std::size_t offset, std::string_view value, std::size_t maxBytes)
    {
        const std::size_t count = std::min(value.size(), maxBytes);
        range(offset, {reinterpret_cast<const std::uint8_t*>(value.data()), count});
    }

private:
    bool at(std::size_t offset, std::size_t count)
    {
        if (offset <= bytes.size() && count <= bytes.size() - offset)
            return true;
        failed = true;
        return false;
    }
    void le(std::size_t offset, std::size_t count, std::uint64_t value)
    {
        if (!at(offset, count))
            return;
        for (std::size_t i = 0; i < count; ++i)
            bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    void be(std::size_t offset, std::size_t count, std::uint64_t value)
    {
        if (!at(offset, count))
            return;
        for (std::size_t i = 0; i < count; ++i)
            bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * (count - 1 - i)));
    }

    std::span<std::uint8_t> bytes;
    bool failed = false;
};
