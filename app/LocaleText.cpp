/*
 * Converts text between the environment's LC_CTYPE character set and UTF-8, falling back to lossy
 * UTF-8 whenever the locale cannot carry or decode the text. Under C, POSIX or a UTF-8 locale,
 * charactersAreUtf8 sends both directions straight to UTF-8. Otherwise, incoming bytes go through
 * mbrtowc one character at a time, and outgoing text goes through the C library converter. Both
 * decoding loops stop only after the output passes `enough`, so the result can exceed it by up to
 * four bytes.
 */
#include "app/LocaleText.h"

#include <clocale>
#include <cstring>
#include <cwchar>
#include <langinfo.h>
#include <optional>
#include <wx/strconv.h>

namespace {

constexpr char32_t kReplacementCharacter = 0xfffd;
constexpr char32_t kLastCodePoint = 0x10ffff;

bool isSurrogate(char32_t codePoint)
{
    return codePoint >= 0xd800 && codePoint <= 0xdfff;
}

void appendUtf8(std::string& out, char32_t codePoint)
{
    const auto put = [&](unsigned value) { out.push_back(static_cast<char>(value)); };
    // Uses the standard UTF-8 layout by range. For example, U+00E9 becomes 0xC3 0xA9 (0xC0|3, then
    // 0x80|0x29).
    if (codePoint < 0x80) {
        put(codePoint);
    } else if (codePoint < 0x800) {
        put(0xc0 | codePoint >> 6);
        put(0x80 | (codePoint & 0x3f));
    } else if (codePoint < 0x10000) {
        put(0xe0 | codePoint >> 12);
        put(0x80 | (codePoint >> 6 & 0x3f));
        put(0x80 | (codePoint & 0x3f));
    } else {
        put(0xf0 | codePoint >> 18);
        put(0x80 | (codePoint >> 12 & 0x3f));
        put(0x80 | (codePoint >> 6 & 0x3f));
        put(0x80 | (codePoint & 0x3f));
    }
}

// The length of the valid UTF-8 sequence that opens `bytes`, or 0 when its first byte opens
// none (a stray continuation byte, an overlong form, a surrogate, beyond U+10FFFF, cut short).
std::size_t utf8SequenceLength(std::string_view bytes)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    char32_t codePoint = 0;
    char32_t smallest = 0;
    if ((lead & 0xe0) == 0xc0) {
        length = 2, codePoint = lead & 0x1f, smallest = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3, codePoint = lead & 0x0f, smallest = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4, codePoint = lead & 0x07, smallest = 0x10000;
    } else {
        return 0;
    }
    if (bytes.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80)
            return 0;
        codePoint = codePoint << 6 | (byte(i) & 0x3f);
    }
    // Overlong forms and surrogates are rejected after the value is assembled. C0 80 gives 0,
    // which is below the two-byte minimum of 0x80, and ED A0 80 gives U+D800.
    if (codePoint < smallest || codePoint > kLastCodePoint || isSurrogate(codePoint))
        return 0;
    return length;
}

// Under the plain locale the character set is ASCII alone, and a UTF-8 one converts as UTF-8
// does: either way a text is read and written as UTF-8.
bool charactersAreUtf8()
{
    // A null name only queries the current LC_CTYPE and leaves it unchanged.
    const char* name = std::setlocale(LC_CTYPE, nullptr);
    if (name == nullptr || std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0)
        return true;
    return std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
}

// Character by character, so that a long text is converted only as far as it is kept.
std::optional<std::string> convertFromLocale(std::string_view bytes, std::size_t enough)
{
    std::string out;
    std::mbstate_t state{};
    while (!bytes.empty() && out.size() <= enough) {
        wchar_t wide = 0;
        const std::size_t used = std::mbrtowc(&wide, bytes.data(), bytes.size(), &state);
        // A result of -1 is an invalid sequence, and -2 is one cut off at the end of the input.
        // Either fails the whole conversion, and the caller then decodes all the bytes as UTF-8
        // from the start.
        if (used == static_cast<std::size_t>(-1) || used == static_cast<std::size_t>(-2))
            return std::nullopt;
        const auto codePoint = static_cast<char32_t>(wide);
        if (codePoint > kLastCodePoint || isSurrogate(codePoint))
            return std::nullopt;
        appendUtf8(out, codePoint);
        bytes.remove_prefix(used == 0 ? 1 : used); // 0: a NUL character, one byte
    }
    return out;
}

} // namespace

void useEnvironmentCharacterSet()
{
    // Only the LC_CTYPE category changes; the empty name takes it from the environment variables.
    std::setlocale(LC_CTYPE, "");
}

std::string decodeUtf8Lossily(std::string_view bytes, std::size_t enough)
{
    std::string out;
    while (!bytes.empty() && out.size() <= enough) {
        const std::size_t length = utf8SequenceLength(bytes);
        // Each bad byte is replaced on its own. For example, E2 82 cut short at the end yields two
        // U+FFFD, six bytes in all.
        if (length == 0) {
            appendUtf8(out, kReplacementCharacter);
            bytes.remove_prefix(1);
        } else {
            out.append(bytes.substr(0, length));
            bytes.remove_prefix(length);
        }
    }
    return out;
}

std::string localeBytesToUtf8(std::string_view bytes, std::size_t enough)
{
    if (!charactersAreUtf8()) {
        if (std::optional<std::string> converted = convertFromLocale(bytes, enough))
            return std::move(*converted);
    }
    return decodeUtf8Lossily(bytes, enough);
}

std::string textToLocaleBytes(const wxString& text)
{
    if (!charactersAreUtf8()) {
        const wxCharBuffer converted = text.mb_str(wxConvLibc);
        // A null buffer, or an empty one for a non-empty text, counts as a failed conversion, and
        // the text goes out as UTF-8 instead.
        if (converted.data() != nullptr && (converted.length() != 0 || text.empty()))
            return std::string(converted.data(), converted.length());
    }
    const wxScopedCharBuffer utf8 = text.utf8_str();
    return std::string(utf8.data(), utf8.length());
}
