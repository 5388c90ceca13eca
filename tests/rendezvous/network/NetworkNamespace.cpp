/*
 * Sets up a private network namespace for the tests, and adds or removes IPv4 addresses on its
 * loopback interface through the ip command.
 */
#include "NetworkNamespace.h"

#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

bool enterNetworkNamespace()
{
    if (unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "unshare(CLONE_NEWNET): %s (these tests run as root)\n", std::strerror(errno));
        return false;
    }
    return std::system("ip link set lo up") == 0;
}

bool addLoopbackAddress(const char* address)
{
    // replace rather than add, so giving an address that is already there still succeeds.
    const std::string command = std::string("ip addr replace ") + address + "/32 dev lo";
    return std::system(command.c_str()) == 0;
}

bool removeLoopbackAddresses()
{
    return std::system("ip addr flush dev lo scope global") == 0;
}
