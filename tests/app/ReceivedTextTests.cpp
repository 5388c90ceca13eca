// Texts from servers and peers are kept to 4 KiB, cut where a character begins.
#include "app/ReceivedText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string as(std::size_t count, char letter = 'a')
{
    return std::string(count, letter);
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

} // namespace
