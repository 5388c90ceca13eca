#include "app/PlaceShares.h"

bool hasPlaceFor(const PlacesHeld& held, bool privileged, const PlaceLimits& limits)
{
    // The overall cap binds privileged users too; only they skip the two ordinary-user caps.
    if (held.all >= limits.places)
        return false;
    if (privileged)
        return true;
    return held.ordinaryUsers < limits.ordinaryUsers && held.byThisUser < limits.perUser;
}
