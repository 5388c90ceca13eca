/*
 * Silences the resolver inside a forked child. The child gets private mount and network namespaces
 * and bind-mounts a temporary resolv.conf over /etc/resolv.conf that names a loopback server. It
 * binds a UDP socket on port 53 that receives queries but answers one only when a test calls
 * answerOne. withSilentNameService runs the body there and sends its failure text back through a
 * pipe. The parent reads that text to end of file, then reaps the child and reads skip or failure
 * from its exit status.
 */
#include "net/SilentNameService.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace nettest {

namespace {

// The child exits with this status when it cannot set up the namespaces or the server, and the
// parent turns it into "skipped".
constexpr int kSkipped = 77;

bool replaceResolverConfiguration(int attempts)
{
    char path[] = "/tmp/qn-resolv-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return false;
    // With timeout:30, attempts 2 makes a look-up of an unanswered name wait about 60 seconds.
    const std::string conf = "nameserver 127.0.0.1\noptions timeout:30 attempts:" + std::to_string(attempts) + "\n";
    const bool written = write(fd, conf.data(), conf.size()) == ssize_t(conf.size());
    ::close(fd);
    // The mount is tried only when the whole configuration was written, and the temporary name is
    // unlinked either way.
    const bool mounted = written && mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    unlink(path);
    return mounted;
}

} // namespace

SilentNameService::SilentNameService(int attempts)
{
    // An address besides 127.0.0.1, so that a look-up that asks only for the address families
    // configured still asks the name server.
    if (!replaceResolverConfiguration(attempts) ||
        std::system("ip link set lo up && ip addr add 10.78.0.1/32 dev lo 2>/dev/null || ip addr show dev lo | "
                    "grep -q 10.78.0.1") != 0)
        return;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Any failure leaves server at -1, so ready() is false. Binding port 53 needs privilege.
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        server = fd;
    else if (fd >= 0)
        ::close(fd);
}

SilentNameService::~SilentNameService()
{
    if (server >= 0)
        ::close(server);
}

bool SilentNameService::queried(std::chrono::milliseconds limit) const
{
    pollfd entry{server, POLLIN, 0};
    // The check on server comes first, so poll never sees -1. The query is not consumed, so a
    // later call still finds it waiting.
    return server >= 0 && poll(&entry, 1, int(limit.count())) == 1;
}

bool SilentNameService::answerOne(std::chrono::milliseconds limit) const
{
    if (!queried(limit))
        return false;
    std::uint8_t query[512];
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    const ssize_t length =
        recvfrom(server, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    // Shorter than the 12-byte DNS header, so there are no flags to rewrite.
    if (length < 12)
        return false;
    // The query itself, turned into a response that recursion found no such name for.
    query[2] |= 0x80;
    query[3] = 0x83;
    // True only when the whole datagram went back to the sender's address.
    return sendto(server, query, std::size_t(length), 0, reinterpret_cast<sockaddr*>(&from), fromLength) == length;
}

std::string withSilentNameService(const std::function<std::string(const SilentNameService&)>& body)
{
    int answer[2];
    if (pipe2(answer, O_CLOEXEC) != 0)
        return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
        ::close(answer[0]);
        // Making / recursively private keeps the bind mount from reaching the parent's mount
        // namespace.
        if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(kSkipped);
        // Constructed after unshare, so its mount and its port 53 live only in the child's
        // namespaces.
        const SilentNameService nameService;
        if (!nameService.ready())
            _exit(kSkipped);
        const std::string failure = body(nameService);
        const bool written = write(answer[1], failure.data(), failure.size()) == ssize_t(failure.size());
        // _exit, so the forked copy of the test process runs no exit handlers or static
        // destructors.
        _exit(written ? 0 : 1);
    }
    ::close(answer[1]);
    std::string failure;
    char buffer[256];
    // End of file comes once the child exits, because the parent has already closed its own write
    // end.
    for (ssize_t n; (n = read(answer[0], buffer, sizeof buffer)) > 0;)
        failure.append(buffer, std::size_t(n));
    ::close(answer[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kSkipped) {
        failure = "skipped";
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // A nonzero status other than the skip, or a signal, is appended raw. An empty text with
        // status 0 means success.
        failure += " (the child ended with status " + std::to_string(status) + ")";
    }
    return failure;
}

} // namespace nettest
