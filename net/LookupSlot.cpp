#include "net/LookupSlot.h"

#include <mutex>
#include <utility>
#include <wx/log.h>

#include "net/BurstNotice.h"

namespace {

std::mutex slotsLock;
int slotsTaken = 0;   // guarded by slotsLock
BurstNotice refusals; // guarded by slotsLock; a granted slot ends a burst

} // namespace

LookupSlot LookupSlot::take(const std::string& name)
{
    bool logRefusal = false;
    {
        std::lock_guard guard(slotsLock);
        if (slotsTaken < limit) {
            ++slotsTaken;
            refusals.ends();
            return LookupSlot(true);
        }
        logRefusal = refusals.begins();
    }
    if (logRefusal)
        wxLogWarning("Name look-up of %s refused: %d look-ups are under way already", wxString::FromUTF8(name), limit);
    return LookupSlot(false);
}

int LookupSlot::taken()
{
    std::lock_guard guard(slotsLock);
    return slotsTaken;
}

LookupSlot::LookupSlot(LookupSlot&& other) noexcept : held(std::exchange(other.held, false)) {}

LookupSlot::~LookupSlot()
{
    if (!held)
        return;
    std::lock_guard guard(slotsLock);
    --slotsTaken;
}
