// Entry of the rendezvous tests over real sockets: every test process gets a network
// namespace of its own.
#include "NetworkNamespace.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (!testing::GTEST_FLAG(list_tests) && !enterNetworkNamespace())
        return 1;
    return RUN_ALL_TESTS();
}
