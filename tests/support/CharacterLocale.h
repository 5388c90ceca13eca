#pragma once
// Sets the process's character type locale for one test and puts the old one back.

#include <clocale>
#include <string>

namespace testsupport {

class CharacterLocale {
public:
    explicit CharacterLocale(const char* name) : saved(std::setlocale(LC_CTYPE, nullptr))
    {
        ok = std::setlocale(LC_CTYPE, name) != nullptr;
    }
    ~CharacterLocale() { std::setlocale(LC_CTYPE, saved.c_str()); }
    CharacterLocale(const CharacterLocale&) = delete;
    CharacterLocale& operator=(const CharacterLocale&) = delete;
    bool ok = false;

private:
    std::string saved;
};

} // namespace testsupport
