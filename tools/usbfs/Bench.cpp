/*
 * Measures throughput by keeping four URBs of a fixed size queued on one endpoint. runBench
 * submits them all, then reaps one completion at a time, counts it and resubmits the same URB
 * until the deadline passes. benchLine turns the counts into one text line.
 */
#include "usbfs/Bench.h"

#include "usbfs/UrbQueue.h"

#include <cstdio>
#include <system_error>

namespace usbfs {

namespace {

// Enough for the device never to wait for the next transfer while this program reaps one.
constexpr std::size_t kUrbsInFlight = 4;

}  // namespace

BenchResult runBench(const DeviceNode& node, const BenchCommand& command)
{
    UrbQueue queue(node, command.endpoint, command.size, kUrbsInFlight);
    BenchResult result;
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::seconds(command.seconds);
    queue.submitAll();
    for (;;) {
        const UrbQueue::Completion done = queue.reap();
        // A nonzero status is a negative errno, so its negation becomes the error code.
        if (done.status != 0)
            throw std::system_error(-done.status, std::generic_category(),
                                    "transfer on endpoint " + endpointName(command.endpoint));
        ++result.transfers;
        result.bytes += done.length;
        const auto now = std::chrono::steady_clock::now();
        // The deadline is checked only after a completion is counted, so even SECONDS 0 counts one
        // transfer.
        if (now >= deadline) {
            result.elapsed = now - start;
            return result;
        }
        queue.submit(done.urb);
    }
}

std::string benchLine(const BenchCommand& command, const BenchResult& result)
{
    const double seconds = result.elapsed.count();
    // When no time has elapsed the rate is 0, avoiding a division by zero; 50,000,000 bytes in 2.0
    // s give 25.00 MB/s.
    const double rate = seconds > 0 ? static_cast<double>(result.bytes) / seconds / 1e6 : 0.0;
    char line[256];
    std::snprintf(line, sizeof line, "bench direction=%s size=%zu transfers=%zu bytes=%zu seconds=%.3f rate=%.2f MB/s",
                  command.direction == Direction::In ? "in" : "out", command.size, result.transfers, result.bytes,
                  seconds, rate);
    return line;
}

}  // namespace usbfs
