/*
 * Checks kernelReleaseSupportsRawGadget against a table of release strings with 5.1.9 as the
 * lowest accepted. Going by the cases, a missing or unreadable part counts as zero, text after the
 * numbers is ignored, and a string not starting with a digit is refused.
 */
#include "qngadget/setup/KernelRelease.h"

#include <gtest/gtest.h>

namespace {

TEST(KernelRelease, FirstSupportedIs519)
{
    const struct {
        const char* release;
        bool supported;
    } cases[] = {
        {"5.1.8", false},
        {"5.1.9", true},
        {"5.1.10", true}, // compared as numbers, not as text
        {"5.2.0", true},
        {"5.0.99", false},
        {"4.19.255", false},
        {"6.1.0-58-arm64", true},
        {"6.18.44-fc-v1782", true},
        {"5.1.9-rc1", true},
        {"5.1.8+", false},
        {"6.1", true},   // no micro: 6.1.0
        {"5.1", false},  // no micro: 5.1.0
        {"5.1.x", false}, // unreadable micro: 5.1.0
        {"10", true},
        {"", false},
        {"Linux 6.1", false},
        {"-6.1.0", false},
        {"v6.1.0", false},
    };
    // The release is quoted in the failure message so an empty string shows.
    for (const auto& c : cases)
        EXPECT_EQ(kernelReleaseSupportsRawGadget(c.release), c.supported) << '"' << c.release << '"';
}

} // namespace
