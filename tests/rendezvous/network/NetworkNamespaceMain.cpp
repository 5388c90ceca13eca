// Entry of the rendezvous tests over real sockets: every test process gets a network
// namespace of its own, with only its loopback interface up, so that the tests choose which
// IPv4 addresses the machine has and nothing leaves the namespace.
#include "NetworkNamespace.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

bool addLoopbackAddress(const char* address)
{
    const std::string command = std::string("ip addr replace ") + address + "/32 dev lo";
    return std::system(command.c_str()) == 0;
}

bool removeLoopbackAddresses()
{
    return std::system("ip addr flush dev lo scope global") == 0;
}

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (!testing::GTEST_FLAG(list_tests)) {
        if (unshare(CLONE_NEWNET) != 0) {
            std::fprintf(stderr, "unshare(CLONE_NEWNET): %s (these tests run as root)\n", std::strerror(errno));
            return 1;
        }
        if (std::system("ip link set lo up") != 0)
            return 1;
    }
    return RUN_ALL_TESTS();
}
