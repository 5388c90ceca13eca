/*
 * Works out an isochronous endpoint's batch and give-up times, and tracks its request slots as a
 * count of held slots plus a list of the times at which the others come free. take() moves every
 * slot whose time has come into the held count, free() hands one back with its time, and
 * nextFree() reports the earliest time still ahead.
 */
#include "qngadget/IsoInDepth.h"

#include <algorithm>

#include "qngadget/TransferMessages.h"

namespace {

// The longest interval that a descriptor can give, 2^15 units.
constexpr std::uint8_t kLongestInterval = 16;
// Beyond four batch times, what a server's round trip may add.
constexpr std::chrono::milliseconds kGiveUpMargin{200};

} // namespace

std::chrono::microseconds isoBatchTime(std::uint8_t bInterval, std::chrono::microseconds unit)
{
    // A bInterval of 0 counts as 1, and one above 16 counts as 16. For example, bInterval 4 with a
    // 125 us unit gives 125 us × 8 × kIsoPackets.
    const unsigned exponent = std::clamp<std::uint8_t>(bInterval, 1, kLongestInterval) - 1u;
    return unit * (std::int64_t{1} << exponent) * transfer::kIsoPackets;
}

std::chrono::microseconds isoGiveUpAfter(std::chrono::microseconds batchTime)
{
    return 4 * batchTime + kGiveUpMargin;
}

// Every slot starts free, with a time that any now has already passed.
IsoInDepth::IsoInDepth(std::size_t depth) : freeAt(depth, Clock::time_point::min())
{
}

void IsoInDepth::adopt(std::size_t requests)
{
    for (std::size_t i = 0; i < requests && !freeAt.empty(); ++i) {
        freeAt.pop_back();
        ++heldSlots;
    }
}

std::size_t IsoInDepth::take(Clock::time_point now)
{
    const auto due = std::remove_if(freeAt.begin(), freeAt.end(), [&](Clock::time_point at) { return at <= now; });
    const auto taken = static_cast<std::size_t>(freeAt.end() - due);
    freeAt.erase(due, freeAt.end());
    heldSlots += taken;
    return taken;
}

void IsoInDepth::free(Clock::time_point at)
{
    // A free without a held slot is ignored, so held and free slots together never exceed the
    // depth.
    if (heldSlots == 0)
        return;
    --heldSlots;
    freeAt.push_back(at);
}

std::optional<IsoInDepth::Clock::time_point> IsoInDepth::nextFree(Clock::time_point now) const
{
    std::optional<Clock::time_point> next;
    for (Clock::time_point at : freeAt) {
        if (at > now && (!next || at < *next))
            next = at;
    }
    return next;
}
