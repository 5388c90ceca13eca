/*
 * Counts the set-ups under way per source, then checks the source's share before looking for a
 * free place, so a full source is refused even while places remain.
 */
#include "net/SetUpPlaces.h"

#include <algorithm>
#include <map>

SetUpPlace chooseSetUpPlace(std::span<const std::string> held, const std::string& source, SetUpPlaceLimits limits)
{
    std::map<std::string, std::size_t> holding;
    for (const std::string& holder : held)
        ++holding[holder];
    const std::size_t own = holding[source];
    if (own >= limits.perSource)
        return {SetUpPlace::Kind::sourceFull};
    if (held.size() < limits.places)
        return {SetUpPlace::Kind::free};
    if (own > 0 || held.empty())
        return {SetUpPlace::Kind::allTaken};
    const auto busy = std::find_if(held.begin(), held.end(), [&](const std::string& holder) {
        return holding[holder] >= limits.perSource;
    });
    // With no busy source, index 0 gives way, the oldest set-up of all. With places 3, perSource 2
    // and held {a, b, b}, a new c replaces index 1.
    const std::size_t replaced = busy == held.end() ? 0 : std::size_t(busy - held.begin());
    return {SetUpPlace::Kind::replaces, replaced};
}
