#pragma once
// Appending bytes to a byte vector by growing it and then copying into it: GCC 12 at -O3
// takes a range insert that reallocates a short vector for a write out of bounds, which it
// is not, and warns.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

namespace testsupport {

template <typename Iterator>
void appendBytes(std::vector<std::uint8_t>& to, Iterator first, Iterator last)
{
    const std::size_t start = to.size();
    to.resize(start + std::size_t(std::distance(first, last)));
    std::copy(first, last, to.begin() + std::ptrdiff_t(start));
}

template <typename Range>
void appendBytes(std::vector<std::uint8_t>& to, const Range& more)
{
    appendBytes(to, std::begin(more), std::end(more));
}

} // namespace testsupport
