#include "net/SilentNameService.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace nettest {

namespace {

bool replaceResolverConfiguration()
{
    char path[] = "/tmp/qn-resolv-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return false;
    const std::string conf = "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
    const bool written = write(fd, conf.data(), conf.size()) == ssize_t(conf.size());
    ::close(fd);
    const bool mounted = written && mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    unlink(path);
    return mounted;
}

} // namespace

SilentNameService::SilentNameService()
{
    // An address besides 127.0.0.1, so that a look-up that asks only for the address families
    // configured still asks the name server.
    if (!replaceResolverConfiguration() ||
        std::system("ip link set lo up && ip addr add 10.78.0.1/32 dev lo 2>/dev/null || ip addr show dev lo | "
                    "grep -q 10.78.0.1") != 0)
        return;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
    return server >= 0 && poll(&entry, 1, int(limit.count())) == 1;
}

} // namespace nettest
