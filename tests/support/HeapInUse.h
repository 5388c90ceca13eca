#pragma once
// The bytes this process has allocated and not yet freed: what a test compares before and
// after work that must leave nothing behind.

#include <cstddef>
#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's allocator replaces the C library's, and tells its own figure.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace testsupport {

inline std::size_t heapInUse()
{
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

} // namespace testsupport
