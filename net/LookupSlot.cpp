#include "net/LookupSlot.h"

#include <mutex>
#include <utility>

#include "app/Log.h"
#include "app/LogRateLimit.h"

namespace {

std::mutex slotsLock;
int slotsTaken = 0; // guarded by slotsLock

// Never destroyed: a dial may be refused on any thread while the process ends.
LogRateLimit& refusals()
{
    static LogRateLimit* const limit = new LogRateLimit("Name look-ups refused", wxLOG_Warning);
    return *limit;
}

} // namespace

LookupSlot LookupSlot::take(const std::string& name)
{
    {
        std::lock_guard guard(slotsLock);
        if (slotsTaken < limit) {
            ++slotsTaken;
            return LookupSlot(true);
        }
    }
    QN_LOG_LIMITED(refusals(), QN_LOG_WARNING, "Name look-up of %s refused: %d look-ups are under way already",
                   wxString::FromUTF8(name), limit);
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
