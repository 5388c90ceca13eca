#include "app/ReceivedText.h"

#include "app/LocaleText.h"

namespace {

constexpr std::string_view kCutMark = "...";
// A UTF-8 sequence has at most three bytes after its first.
constexpr std::size_t kMaxContinuationBytes = 3;

bool isContinuationByte(char byte)
{
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

} // namespace

std::size_t utf8PrefixLength(std::string_view text, std::size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return text.size();
    // Bytes that are no valid UTF-8 are cut where the limit falls, not searched further.
    std::size_t length = maxBytes;
    for (std::size_t stepped = 0; length > 0 && stepped < kMaxContinuationBytes && isContinuationByte(text[length]);
         ++stepped)
        --length;
    return isContinuationByte(text[length]) ? maxBytes : length;
}

std::string capReceivedText(std::string_view text)
{
    if (text.size() <= kReceivedTextLimit)
        return std::string(text);
    std::string capped(text.substr(0, utf8PrefixLength(text, kReceivedTextLimit - kCutMark.size())));
    capped += kCutMark;
    return capped;
}

wxString receivedUtf8Text(std::string_view text)
{
    const std::string capped = capReceivedText(text);
    return wxString::FromUTF8(capped.data(), capped.size());
}

// Decoded before the cut, which falls between characters; decoding stops where the cut is
// certain, so a long text costs no more than its kept part.
wxString receivedLocaleText(std::string_view text)
{
    const std::string capped = capReceivedText(localeBytesToUtf8(text, kReceivedTextLimit));
    return wxString::FromUTF8(capped.data(), capped.size());
}
