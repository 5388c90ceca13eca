#pragma once

#include "fakeserver/Message.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace fakeserver {

// Every message received on one connection, in order of arrival. Thread-safe.
class MessageLog {
public:
    void record(const Message& message);
    std::vector<Message> messages() const;
    std::size_t count(std::uint8_t type) const;
    // The index-th message (from 0) of the type, waiting for it up to the time-out.
    std::optional<Message> waitFor(std::uint8_t type, std::chrono::milliseconds timeout, std::size_t index = 0) const;

private:
    std::optional<Message> find(std::uint8_t type, std::size_t index) const;

    mutable std::mutex mutex_;
    mutable std::condition_variable recorded_;
    std::vector<Message> messages_;
};

}  // namespace fakeserver
