#pragma once
// Texts that a server or peer sends, as the client keeps them. However long the text on the
// wire (a notice may decode to megabytes), what is kept, shown and logged holds at most
// kReceivedTextLimit bytes of UTF-8: a longer text is cut where a character begins and
// "..." marks the cut. A kept text is one line without terminal controls: C0 controls (CR,
// LF and TAB among them), DEL and C1 controls become U+FFFD, so that a peer neither writes
// a log record of its own making nor sends an escape sequence to a terminal that shows it.

#include <cstddef>
#include <string>
#include <string_view>
#include <wx/string.h>

inline constexpr std::size_t kReceivedTextLimit = 4096;

// The longest prefix of `text` of at most `maxBytes` bytes that does not end inside a UTF-8
// sequence.
std::size_t utf8PrefixLength(std::string_view text, std::size_t maxBytes);

// `text` itself when it fits the limit; otherwise its cut prefix and "...", together at most
// kReceivedTextLimit bytes.
std::string capReceivedText(std::string_view text);

// A received text, capped and without controls, from UTF-8 or from the environment's
// character set; in UTF-8 and where the character set fails alike, each byte that is not
// UTF-8 becomes U+FFFD (LocaleText.h), so that no name is lost whole to one bad byte.
wxString receivedUtf8Text(std::string_view text);
wxString receivedLocaleText(std::string_view text);
