/*
 * Keeps the messages of a connection under a mutex and wakes anyone waiting in waitFor whenever
 * one is added.
 */
#include "fakeserver/MessageLog.h"

#include <algorithm>

namespace fakeserver {

void MessageLog::record(const Message& message)
{
    {
        std::lock_guard lock(mutex_);
        // Each message is stored as a copy, so later changes to the caller's message do not reach
        // the log.
        messages_.push_back(message);
    }
    // Waiters are notified after the lock is released, so a woken waiter can take the lock at
    // once.
    recorded_.notify_all();
}

std::vector<Message> MessageLog::messages() const
{
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, so the caller can read it while more messages arrive.
    return messages_;
}

std::size_t MessageLog::count(std::uint8_t type) const
{
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::ranges::count_if(messages_, [type](const Message& message) { return message.type() == type; }));
}

std::optional<Message> MessageLog::waitFor(std::uint8_t type, std::chrono::milliseconds timeout,
                                           std::size_t index) const
{
    std::unique_lock lock(mutex_);
    std::optional<Message> found;
    // The predicate is checked against messages already logged before any wait and again on every
    // wakeup. Each check stores its result in found, so a time-out returns nullopt.
    recorded_.wait_for(lock, timeout, [&] { return (found = find(type, index)).has_value(); });
    return found;
}

// Called with the mutex held.
std::optional<Message> MessageLog::find(std::uint8_t type, std::size_t index) const
{
    for (const Message& message : messages_) {
        // Counts matches down to zero: index 1 returns the second message of the type.
        if (message.type() == type && index-- == 0)
            return message;
    }
    return std::nullopt;
}

}  // namespace fakeserver
