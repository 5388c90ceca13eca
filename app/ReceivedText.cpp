#include "app/ReceivedText.h"

#include "app/LocaleText.h"

namespace {

constexpr std::string_view kCutMark = "...";
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD"; // U+FFFD
constexpr unsigned char kDelete = 0x7f;
// U+0080 to U+009F, the C1 controls, are this lead byte and a continuation byte up to 0x9F.
constexpr unsigned char kC1LeadByte = 0xc2;
constexpr unsigned char kLastC1ContinuationByte = 0x9f;
// A UTF-8 sequence has at most three bytes after its first.
constexpr std::size_t kMaxContinuationBytes = 3;

bool isContinuationByte(char byte)
{
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// `utf8`, valid UTF-8, with each control character replaced by U+FFFD.
std::string withoutControlCharacters(std::string_view utf8)
{
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto byte = static_cast<unsigned char>(utf8[i]);
        if (byte < 0x20 || byte == kDelete) {
            out += kReplacementUtf8;
        } else if (byte == kC1LeadByte && i + 1 < utf8.size() &&
                   static_cast<unsigned char>(utf8[i + 1]) <= kLastC1ContinuationByte) {
            out += kReplacementUtf8;
            ++i;
        } else {
            out += utf8[i];
        }
    }
    return out;
}

// Decoded, freed of controls and then cut, so that the cut falls between characters and the
// kept text stays within the limit whatever the replacements add. Decoding stops where the
// cut is certain, so a long text costs no more than its kept part.
wxString keptText(const std::string& decoded)
{
    const std::string capped = capReceivedText(withoutControlCharacters(decoded));
    return wxString::FromUTF8(capped.data(), capped.size());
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
    return keptText(decodeUtf8Lossily(text, kReceivedTextLimit));
}

wxString receivedLocaleText(std::string_view text)
{
    return keptText(localeBytesToUtf8(text, kReceivedTextLimit));
}
