// Entry of the process-level tests. The client's control paths and pid file are fixed, so
// every test process gets a private mount namespace with its own empty /tmp and /run; the
// client processes that a test starts share it. Tests run in parallel this way.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

namespace {
bool isolate()
{
    if (unshare(CLONE_NEWNS) != 0) {
        std::fprintf(stderr, "unshare(CLONE_NEWNS): %s (these tests run as root)\n", std::strerror(errno));
        return false;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    for (const char* path : {"/tmp", "/run"}) {
        if (mount("tmpfs", path, "tmpfs", 0, "mode=1777") != 0) {
            std::fprintf(stderr, "mount tmpfs on %s: %s\n", path, std::strerror(errno));
            return false;
        }
    }
    return true;
}
} // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    // Listing the tests needs no namespace.
    if (!testing::GTEST_FLAG(list_tests) && !isolate())
        return 1;
    return RUN_ALL_TESTS();
}
