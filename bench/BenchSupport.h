#pragma once
// Shared pieces of the benchmark programs: payloads and a counter that one thread advances
// and another waits on.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

#include "net/WireMessage.h"

namespace bench {

// Bytes that do not compress at all.
std::vector<std::uint8_t> randomPayload(std::size_t length, std::uint32_t seed);
// Bytes that LZ4 shrinks to roughly a third: log-like text lines with varying numbers.
std::vector<std::uint8_t> compressiblePayload(std::size_t length);
// A whole message of `total` bytes (header included) with the payload taken from `bytes`.
Message messageOf(std::uint32_t total, const std::vector<std::uint8_t>& bytes);

// A running total that a receiving thread adds to and a sending thread waits on.
class Progress {
public:
    void add(std::uint64_t n)
    {
        const std::uint64_t now = total.fetch_add(n) + n;
        if (now >= target.load()) {
            std::lock_guard<std::mutex> guard(lock);
            reached.notify_all();
        }
    }
    std::uint64_t value() const { return total.load(); }
    // Waits until the total is at least `wanted`; false when it stopped advancing for
    // `stall` first (the receiving end failed).
    bool waitFor(std::uint64_t wanted, std::chrono::milliseconds stall = std::chrono::seconds(10))
    {
        target.store(wanted);
        std::unique_lock<std::mutex> guard(lock);
        std::uint64_t seen = total.load();
        auto lastAdvance = std::chrono::steady_clock::now();
        while (seen < wanted) {
            reached.wait_for(guard, std::chrono::milliseconds(100));
            const std::uint64_t now = total.load();
            if (now != seen) {
                seen = now;
                lastAdvance = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - lastAdvance > stall) {
                return false;
            }
        }
        return true;
    }

private:
    std::atomic<std::uint64_t> total{0};
    std::atomic<std::uint64_t> target{std::numeric_limits<std::uint64_t>::max()};
    std::mutex lock;
    std::condition_variable reached;
};

} // namespace bench
