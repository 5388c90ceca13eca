#include "net/LookupSlot.h"

#include <array>
#include <mutex>
#include <utility>

#include "app/Log.h"
#include "net/BurstNotice.h"

namespace {

constexpr LookupLimits kLimits{LookupSlot::limit, LookupSlot::userLimit, LookupSlot::rendezvousLimit};

// What one share holds now, and its refusals: a slot granted ends that share's burst.
struct ShareSlots {
    int held = 0;
    BurstNotice refusals;
};

std::mutex slotsLock;
std::array<ShareSlots, 3> shares; // by LookupShare; guarded by slotsLock

ShareSlots& slotsOf(LookupShare share)
{
    return shares[std::size_t(share)];
}

// Called with slotsLock held.
LookupsHeld heldNow()
{
    return {slotsOf(LookupShare::administrator).held, slotsOf(LookupShare::ordinaryUser).held,
            slotsOf(LookupShare::rendezvous).held};
}

void logRefusal(const std::string& name, LookupShare share)
{
    const wxString shown = wxString::FromUTF8(name);
    switch (share) {
    case LookupShare::administrator:
        QN_LOG_WARNING("Name look-up of %s refused: %d look-ups are under way already", shown, LookupSlot::limit);
        break;
    case LookupShare::ordinaryUser:
        QN_LOG_WARNING("Name look-up of %s refused: %d look-ups of servers that users added are under way already",
                       shown, LookupSlot::userLimit);
        break;
    case LookupShare::rendezvous:
        QN_LOG_WARNING("Name look-up of %s refused: a rendezvous server look-up is under way already", shown);
        break;
    }
}

} // namespace

LookupSlot LookupSlot::take(const std::string& name, LookupShare share)
{
    bool refusalBegins = false;
    {
        std::lock_guard guard(slotsLock);
        ShareSlots& slots = slotsOf(share);
        if (mayStartLookup(heldNow(), share, kLimits)) {
            ++slots.held;
            slots.refusals.ends();
            return LookupSlot(true, share);
        }
        refusalBegins = slots.refusals.begins();
    }
    if (refusalBegins)
        logRefusal(name, share);
    return LookupSlot(false, share);
}

int LookupSlot::taken()
{
    std::lock_guard guard(slotsLock);
    const LookupsHeld now = heldNow();
    return now.administrator + now.ordinaryUser + now.rendezvous;
}

LookupSlot::LookupSlot(LookupSlot&& other) noexcept : held(std::exchange(other.held, false)), share(other.share) {}

LookupSlot::~LookupSlot()
{
    if (!held)
        return;
    std::lock_guard guard(slotsLock);
    --slotsOf(share).held;
}
