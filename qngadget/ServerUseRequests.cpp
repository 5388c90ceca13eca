#include "qngadget/ServerUseRequests.h"

#include <algorithm>

ServerUseRequests::ServerUseRequests(std::function<std::chrono::seconds()> retryDelay,
                                     std::function<Clock::time_point()> now)
    : retryDelay(std::move(retryDelay)), now(std::move(now))
{
}

std::chrono::seconds ServerUseRequests::delay() const
{
    const std::chrono::seconds configured = retryDelay ? retryDelay() : kDefaultDelay;
    return configured > std::chrono::seconds::zero() ? configured : kDefaultDelay;
}

// The request that goes on holds back the next ones for a delay as well, so that the
// requests of a server that asks many times a second, while the failed answer to the one
// let through is still on its way, do not go on beside it.
bool ServerUseRequests::admit(std::uint32_t address)
{
    const auto held = heldUntil.find(address);
    if (held == heldUntil.end())
        return true;
    const Clock::time_point at = now();
    if (at < held->second)
        return false;
    held->second = at + delay();
    return true;
}

void ServerUseRequests::bound(std::uint32_t address)
{
    heldUntil.erase(address);
}

void ServerUseRequests::failed(std::uint32_t address)
{
    if (!heldUntil.contains(address))
        makeRoom();
    heldUntil[address] = now() + delay();
}

// The device held back for the shortest time left gives way.
void ServerUseRequests::makeRoom()
{
    if (heldUntil.size() < kMostDevices)
        return;
    const auto soonest = std::ranges::min_element(heldUntil, {}, [](const auto& entry) { return entry.second; });
    heldUntil.erase(soonest);
}
