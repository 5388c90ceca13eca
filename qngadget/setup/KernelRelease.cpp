#include "qngadget/setup/KernelRelease.h"

#include <array>
#include <charconv>

namespace {

using KernelVersion = std::array<unsigned, 3>;

// The Raw Gadget interface that the client uses, as the kernel first offered it.
constexpr KernelVersion kFirstRawGadgetKernel = {5, 1, 9};

// Reads a number at `position`, moving past it; false when none is there.
bool readNumber(std::string_view text, std::size_t& position, unsigned& number)
{
    const char* begin = text.data() + position;
    const auto [end, error] = std::from_chars(begin, text.data() + text.size(), number);
    if (error != std::errc())
        return false;
    position += static_cast<std::size_t>(end - begin);
    return true;
}

} // namespace

bool kernelReleaseSupportsRawGadget(std::string_view release)
{
    KernelVersion version = {};
    std::size_t position = 0;
    if (!readNumber(release, position, version[0]))
        return false;
    for (std::size_t part = 1; part < version.size(); ++part) {
        if (position >= release.size() || release[position] != '.')
            break;
        ++position;
        if (!readNumber(release, position, version[part]))
            break;
    }
    return version >= kFirstRawGadgetKernel;
}
