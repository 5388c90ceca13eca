// Entry of the process-level tests. The client's control paths and pid file are fixed, so
// every test process gets a private mount namespace with its own empty /tmp and /run; the
// client processes that a test starts share it. Tests run in parallel this way.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <sched.h>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

namespace {

// The build tree may itself lie under /tmp (a fresh clone there, say); it stays visible in
// the new /tmp at its old path.
bool keepBuildTreeVisible(int oldTmp)
{
    const std::string buildTree = QN_BINARY_DIR;
    const std::string tmp = "/tmp/";
    if (buildTree.compare(0, tmp.size(), tmp) != 0)
        return true;
    std::error_code error;
    std::filesystem::create_directories(buildTree, error);
    const std::string source = "/proc/self/fd/" + std::to_string(oldTmp) + "/" + buildTree.substr(tmp.size());
    if (mount(source.c_str(), buildTree.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        std::fprintf(stderr, "bind %s: %s\n", buildTree.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

bool isolate()
{
    if (unshare(CLONE_NEWNS) != 0) {
        std::fprintf(stderr, "unshare(CLONE_NEWNS): %s (these tests run as root)\n", std::strerror(errno));
        return false;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    int oldTmp = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (const char* path : {"/tmp", "/run"}) {
        if (mount("tmpfs", path, "tmpfs", 0, "mode=1777") != 0) {
            std::fprintf(stderr, "mount tmpfs on %s: %s\n", path, std::strerror(errno));
            return false;
        }
    }
    bool kept = keepBuildTreeVisible(oldTmp);
    close(oldTmp);
    return kept;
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
