/*
 * Caps a text at 255 bytes and moves the cut back so that no UTF-8 sequence is split.
 */
#include "qngadget/setup/SetupText.h"

namespace {

bool isContinuationByte(char byte)
{
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

} // namespace

std::string setupText(std::string_view text)
{
    if (text.size() <= kSetupTextMaxBytes)
        return std::string(text);
    std::size_t cut = kSetupTextMaxBytes;
    // text[cut] is the first dropped byte; while it is a continuation byte, the cut moves back
    // onto its sequence's lead byte.
    while (cut > 0 && isContinuationByte(text[cut]))
        --cut;
    return std::string(text.substr(0, cut));
}
