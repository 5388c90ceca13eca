// Entry of the process-level tests. The client's control paths and pid file are fixed, so
// every test process gets a private mount namespace with its own empty /tmp and /run, and a
// private network namespace; the client processes that a test starts share them. Tests run in parallel this way.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <sched.h>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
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

// A network namespace of its own with only the loopback device up: what the clients look
// for on the network (multicast DNS) stays inside it, and tests can add links of their own.
bool bringLoopbackUp()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    if (fd >= 0)
        close(fd);
    if (!up)
        std::fprintf(stderr, "cannot bring the loopback device up: %s\n", std::strerror(errno));
    return up;
}

bool isolate()
{
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "unshare(CLONE_NEWNS | CLONE_NEWNET): %s (these tests run as root)\n",
                     std::strerror(errno));
        return false;
    }
    if (!bringLoopbackUp())
        return false;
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
