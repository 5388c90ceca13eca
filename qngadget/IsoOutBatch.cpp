/*
 * Gathers packets until there are kIsoPackets and hands them over as one batch. A partial batch is
 * let out once half a batch time has passed since its latest packet.
 */
#include "qngadget/IsoOutBatch.h"

#include <utility>

#include "qngadget/TransferMessages.h"

std::optional<IsoOutBatch::Packets> IsoOutBatch::hold(std::vector<std::uint8_t> packet, Clock::time_point now)
{
    lastHeldAt = now;
    held.push_back(std::move(packet));
    if (held.size() < transfer::kIsoPackets)
        return std::nullopt;
    return takeHeld();
}

std::optional<IsoOutBatch::Packets> IsoOutBatch::takeHeld()
{
    if (held.empty())
        return std::nullopt;
    return std::exchange(held, {});
}

std::optional<IsoOutBatch::Packets> IsoOutBatch::takeStale(Clock::time_point now)
{
    const std::optional<Clock::time_point> at = staleAt();
    if (!at || now < *at)
        return std::nullopt;
    return takeHeld();
}

std::optional<IsoOutBatch::Clock::time_point> IsoOutBatch::staleAt() const
{
    if (held.empty())
        return std::nullopt;
    // This is measured from the latest packet, so each new packet pushes staleness back.
    return lastHeldAt + batchTime / 2;
}
