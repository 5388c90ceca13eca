#pragma once

#include "usbfs/CommandLine.h"
#include "usbfs/DeviceNode.h"

#include <chrono>
#include <cstddef>
#include <string>

namespace usbfs {

struct BenchResult {
    std::size_t transfers = 0;
    std::size_t bytes = 0;
    std::chrono::duration<double> elapsed{0};
};

// Keeps several transfers of the command's size in flight on its endpoint until its time is
// up, counting the bytes that complete; at least one transfer completes. Throws
// std::system_error when a transfer fails.
BenchResult runBench(const DeviceNode& node, const BenchCommand& command);

// "bench direction=in size=N transfers=T bytes=B seconds=S.sss rate=R.RR MB/s", MB being
// 10^6 bytes.
std::string benchLine(const BenchCommand& command, const BenchResult& result);

}  // namespace usbfs
