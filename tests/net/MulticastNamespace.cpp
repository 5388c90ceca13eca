/*
 * Moves the calling thread into a fresh network namespace with a veth pair, and returns it to its
 * old namespace at destruction. Setup failures are stored in failed rather than thrown, so a test
 * can check failure() and skip.
 */
#include "net/MulticastNamespace.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace nettest {

namespace {

bool writeSetting(const std::string& path, const char* value)
{
    std::ofstream file(path);
    file << value;
    // The result of flush is false if the /proc file could not be opened or written.
    return bool(file.flush());
}

} // namespace

// Opened before unshare, so the descriptor refers to the thread's old namespace.
MulticastNamespace::MulticastNamespace() : original(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC))
{
    if (original < 0 || unshare(CLONE_NEWNET) != 0) {
        // errno comes from whichever of open or unshare failed.
        failed = std::string("cannot enter a new network namespace: ") + std::strerror(errno);
        return;
    }
    const std::string setUp = std::string("ip link set lo up && ip link add ") + clientDevice +
                              " type veth peer name " + responderDevice + " && ip addr add " + clientAddress +
                              "/24 dev " + clientDevice + " && ip addr add " + responderAddress + "/24 dev " +
                              responderDevice + " && ip link set " + clientDevice + " up && ip link set " +
                              responderDevice + " up";
    if (std::system(setUp.c_str()) != 0) {
        failed = "cannot make the veth pair: " + setUp;
        return;
    }
    // Both ends are local addresses: without accept_local the kernel drops what crosses the pair.
    for (const char* device : {"all", clientDevice, responderDevice}) {
        const std::string conf = std::string("/proc/sys/net/ipv4/conf/") + device + "/";
        // The loop goes on after a failure, so failed names the last device that could not be set.
        if (!writeSetting(conf + "accept_local", "1") || !writeSetting(conf + "rp_filter", "0"))
            failed = "cannot set " + conf;
    }
}

MulticastNamespace::~MulticastNamespace()
{
    // With no saved descriptor there is nothing to return to.
    if (original < 0)
        return;
    setns(original, CLONE_NEWNET);
    close(original);
}

} // namespace nettest
