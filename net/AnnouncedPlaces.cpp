/*
 * Admits a server while open announced connections number under limits.connections and its source
 * holds under limits.perSource; with perSource 2 and two held, sourceFull.
 */
#include "net/AnnouncedPlaces.h"

#include <algorithm>

AnnouncedAdmission admitAnnounced(std::span<const std::string> held, const std::string& source,
                                  AnnouncedLimits limits)
{
    if (held.size() >= limits.connections)
        return AnnouncedAdmission::allTaken;
    if (std::size_t(std::count(held.begin(), held.end(), source)) >= limits.perSource)
        return AnnouncedAdmission::sourceFull;
    return AnnouncedAdmission::admitted;
}
