#pragma once
// Texts in the character set of the service's environment (its LC_CTYPE), the way they
// cross to and from the outside: a text that the character set cannot carry, and every text
// under the plain C or POSIX locale, is taken as UTF-8 instead, so that no text is lost to
// its encoding.

#include <cstddef>
#include <string>
#include <string_view>
#include <wx/string.h>

// Takes LC_CTYPE from the environment; number formats stay those of the C locale.
void useEnvironmentCharacterSet();

// `bytes` decoded into UTF-8, each byte that is not UTF-8 becoming U+FFFD. Decoding stops
// once more than `enough` bytes are out.
std::string decodeUtf8Lossily(std::string_view bytes, std::size_t enough = std::string::npos);

// `bytes` in the environment's character set, as UTF-8; where they do not convert, decoded
// as UTF-8 with U+FFFD. Decoding stops once more than `enough` bytes are out.
std::string localeBytesToUtf8(std::string_view bytes, std::size_t enough = std::string::npos);

// `text` in the environment's character set, or in UTF-8 where it cannot carry the text.
std::string textToLocaleBytes(const wxString& text);
