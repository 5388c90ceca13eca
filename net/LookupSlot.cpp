/*
 * Counts held look-up slots per share under slotsLock. take checks the counts against kLimits and
 * increments one on success, and a held slot's destructor decrements it, so the counts follow the
 * lifetimes of slots. A move hands `held` to the new slot, so each successful take is decremented
 * once. Refusals are logged with the lock released, each share within its own rate limit.
 */
#include "net/LookupSlot.h"

#include <array>
#include <mutex>
#include <utility>

#include "app/Log.h"
#include "app/LogRateLimit.h"

namespace {

constexpr LookupLimits kLimits{LookupSlot::limit, LookupSlot::userLimit, LookupSlot::rendezvousLimit};

std::mutex slotsLock;
std::array<int, 3> heldByShare{}; // by LookupShare; guarded by slotsLock

// Called with slotsLock held.
LookupsHeld heldNow()
{
    return {heldByShare[std::size_t(LookupShare::administrator)], heldByShare[std::size_t(LookupShare::ordinaryUser)],
            heldByShare[std::size_t(LookupShare::rendezvous)]};
}

// Never destroyed: a dial may be refused on any thread while the process ends.
LogRateLimit& refusals(LookupShare share)
{
    // The entries are in LookupShare order (administrator, ordinaryUser, rendezvous), so the
    // share's value indexes them.
    static const std::array<LogRateLimit*, 3> limits{
        new LogRateLimit("Name look-ups refused", wxLOG_Warning),
        new LogRateLimit("Name look-ups of servers that users added refused", wxLOG_Warning),
        new LogRateLimit("Rendezvous server look-ups refused", wxLOG_Warning)};
    return *limits[std::size_t(share)];
}

void logRefusal(const std::string& name, LookupShare share)
{
    const wxString shown = wxString::FromUTF8(name);
    switch (share) {
    case LookupShare::administrator:
        QN_LOG_WITHIN(refusals(share), "Name look-up of %s refused: %d look-ups are under way already",
                      shown, LookupSlot::limit);
        break;
    case LookupShare::ordinaryUser:
        QN_LOG_WITHIN(refusals(share),
                      "Name look-up of %s refused: %d look-ups of servers that users added are under way already",
                      shown, LookupSlot::userLimit);
        break;
    case LookupShare::rendezvous:
        QN_LOG_WITHIN(refusals(share),
                      "Name look-up of %s refused: a rendezvous server look-up is under way already", shown);
        break;
    }
}

} // namespace

LookupSlot LookupSlot::take(const std::string& name, LookupShare share)
{
    {
        std::lock_guard guard(slotsLock);
        // With 16, 8, 1: holding 8 administrator and 8 user look-ups refuses both dial kinds (16 <
        // 16 fails), while a rendezvous look-up still fits.
        if (mayStartLookup(heldNow(), share, kLimits)) {
            ++heldByShare[std::size_t(share)];
            return LookupSlot(true, share);
        }
    }
    logRefusal(name, share);
    return LookupSlot(false, share);
}

int LookupSlot::taken()
{
    std::lock_guard guard(slotsLock);
    const LookupsHeld now = heldNow();
    return now.administrator + now.ordinaryUser + now.rendezvous;
}

// std::exchange empties `other`, so its destructor leaves the count alone.
LookupSlot::LookupSlot(LookupSlot&& other) noexcept : held(std::exchange(other.held, false)), share(other.share) {}

LookupSlot::~LookupSlot()
{
    // A refused or moved-from slot never added to the count.
    if (!held)
        return;
    std::lock_guard guard(slotsLock);
    --heldByShare[std::size_t(share)];
}
