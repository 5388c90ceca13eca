// Texts from servers and peers are kept to 4 KiB, cut where a character begins, as one line
// without terminal controls, and texts in the environment's character set lose nothing that
// is UTF-8 under any locale.
#include "app/ReceivedText.h"

#include <gtest/gtest.h>

#include <string>

#include "app/LocaleText.h"
#include "support/CharacterLocale.h"

namespace {

const std::string kReplaced = "\xEF\xBF\xBD"; // U+FFFD

std::string as(std::size_t count, char letter = 'a')
{
    return std::string(count, letter);
}

// A text as a server sends it, and as the client keeps it.
struct Case {
    const char* name;
    std::string sent;
    std::string kept;
};

std::string utf8Of(const wxString& text)
{
    const wxScopedCharBuffer bytes = text.utf8_str();
    return std::string(bytes.data(), bytes.length());
}

// What a long run of bytes, each of which becomes U+FFFD, is cut to.
std::string cutRunOfReplacements()
{
    std::string kept;
    while (kept.size() + kReplaced.size() <= 4093)
        kept += kReplaced;
    return kept + "...";
}

TEST(ReceivedTextTest, LongTextsAreCutAtACharacterBoundaryAndMarked)
{
    const std::string twoBytes = "\xC3\xA9";         // é
    const std::string fourBytes = "\xF0\x9F\x98\x80"; // an emoji
    struct Case {
        const char* name;
        std::string text;
        std::string kept;
    };
    const Case cases[] = {
        {"empty", "", ""},
        {"short", "Maintenance at noon", "Maintenance at noon"},
        {"exactly the limit", as(4096), as(4096)},
        {"one byte over", as(4097), as(4093) + "..."},
        {"megabytes", as(16 << 20), as(4093) + "..."},
        // The cut would fall after the first byte of é: the whole character goes.
        {"inside a two-byte character", as(4092) + twoBytes + "tail", as(4092) + "..."},
        {"right after a two-byte character", as(4091) + twoBytes + "tail", as(4091) + twoBytes + "..."},
        {"inside a four-byte character", as(4091) + fourBytes + "tail", as(4091) + "..."},
        // Bytes that are no UTF-8 are cut where the limit falls.
        {"a run of continuation bytes", as(5000, '\x80'), as(4093, '\x80') + "..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string kept = capReceivedText(c.text);
        EXPECT_EQ(kept, c.kept);
        EXPECT_LE(kept.size(), kReceivedTextLimit);
    }
}

// What is decoded is the capped text, and a cut UTF-8 text still decodes.
TEST(ReceivedTextTest, DecodedTextsAreCappedAndStayValid)
{
    std::string text = "\xC3\xA9";
    while (text.size() < 10000)
        text += "\xC3\xA9";
    const wxString decoded = receivedUtf8Text(text);
    EXPECT_EQ(decoded, wxString::FromUTF8(text.substr(0, 4092)) + "...");
    EXPECT_EQ(receivedLocaleText(as(20000)), wxString(as(4093) + "..."));
    EXPECT_EQ(receivedUtf8Text("Hub One"), "Hub One");
}

// Under the plain locale, whose character set is ASCII alone, and under a UTF-8 one alike:
// UTF-8 is kept, each byte that is no UTF-8 becomes U+FFFD, and the cut falls after that.
TEST(ReceivedTextTest, LocaleTextsAreDecodedAsUtf8WhereTheLocaleCannotCarryThem)
{
    const std::string e = "\xC3\xA9";                // é
    const std::string smile = "\xF0\x9F\x98\x80";  // an emoji
    const std::string& replaced = kReplaced;
    const Case cases[] = {
        {"ASCII at the limit", as(4096), as(4096)},
        {"ASCII one byte over", as(4097), as(4093) + "..."},
        {"a two-byte character at the cut", as(4092) + e + "tail", as(4092) + "..."},
        {"a four-byte character at the cut", as(4091) + smile + "tail", as(4091) + "..."},
        {"one 0xFF byte", "a\xFF" "b", "a" + replaced + "b"},
        {"two- and four-byte characters", "f" + e + smile, "f" + e + smile},
        {"U+FFFD where the cut falls", as(4092) + "\xFF" + as(10), as(4092) + "..."},
        {"each byte of a bad sequence", "<\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80>",
         "<" + replaced + replaced + replaced + replaced + replaced + replaced + replaced + replaced + replaced + ">"},
        {"a character cut short", "ab\xC3", "ab" + replaced},
        {"megabytes of bytes that are no UTF-8", std::string(16 << 20, '\xFF'), cutRunOfReplacements()},
    };
    for (const char* locale : {"C", "POSIX", "C.UTF-8"}) {
        testsupport::CharacterLocale set(locale);
        ASSERT_TRUE(set.ok) << locale;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(locale) + ": " + c.name);
            EXPECT_EQ(utf8Of(receivedLocaleText(c.sent)), c.kept);
        }
        // A command reaches the shell in UTF-8 where the locale cannot carry it.
        EXPECT_EQ(textToLocaleBytes(wxString::FromUTF8("touch /tmp/f" + e + smile)), "touch /tmp/f" + e + smile)
            << locale;
    }
}

// A received text is one line that carries no terminal control: each C0 control (CR, LF and
// TAB among them), DEL and each C1 control becomes U+FFFD, in names as in locale texts, and
// a name keeps what is UTF-8 around a byte that is not.
TEST(ReceivedTextTest, ControlsBecomeReplacementCharactersAndBadBytesLoseNothingElse)
{
    const std::string& replaced = kReplaced;
    const Case cases[] = {
        {"an escape sequence", "red\x1b[31mtext", "red" + replaced + "[31mtext"},
        {"a line end and a forged record", "line1\n2026-01-01 00:00:00 ERROR :forged",
         "line1" + replaced + "2026-01-01 00:00:00 ERROR :forged"},
        {"a carriage return", "over\rwritten", "over" + replaced + "written"},
        {"a tab, a bell and the last C0 control", "a\tb\x07" "c\x1f", "a" + replaced + "b" + replaced + "c" + replaced},
        {"DEL", "a\x7f" "b", "a" + replaced + "b"},
        {"C1 controls: CSI, NEL and the last", "a\xC2\x9B" "31m\xC2\x85\xC2\x9F", "a" + replaced + "31m" + replaced + replaced},
        {"the first character after the C1 controls stays", "\xC2\xA0\xC3\xA9", "\xC2\xA0\xC3\xA9"},
        {"an operating system command", "\x1b]0;title\x07", replaced + "]0;title" + replaced},
        {"a byte that is not UTF-8", "bad\xFFX", "bad" + replaced + "X"},
        // Each replacement counts three bytes towards the limit.
        {"a run of line ends", std::string(5000, '\n'), cutRunOfReplacements()},
    };
    for (const char* locale : {"C", "C.UTF-8"}) {
        testsupport::CharacterLocale set(locale);
        ASSERT_TRUE(set.ok) << locale;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(locale) + ": " + c.name);
            EXPECT_EQ(utf8Of(receivedUtf8Text(c.sent)), c.kept);
            EXPECT_EQ(utf8Of(receivedLocaleText(c.sent)), c.kept);
        }
    }
}

} // namespace
