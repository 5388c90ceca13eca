#pragma once
// Places that local users share with the administrator (the control channel's connections,
// the configured servers' list): root and the service's own user may take any free place;
// every other user holds at most its own share, and all such users together at most theirs,
// so that no user can fill the places and keep the others out, and what the administrator
// asks for always finds room beside the users' share. A pure function of the counts, so that
// each owner counts its places its own way under its own lock.

#include <cstddef>

struct PlaceLimits {
    std::size_t places;        // places in all
    std::size_t ordinaryUsers; // of those, places that users other than root and the service's own may hold
    std::size_t perUser;       // of those, places one such user may hold
};

struct PlacesHeld {
    std::size_t all = 0;           // places taken, by anyone
    std::size_t ordinaryUsers = 0; // of those, taken by users other than root and the service's own
    std::size_t byThisUser = 0;    // of those, taken by the user who asks (0 for root and the service's user)
};

// Whether one more place may be taken by the user who asks: `privileged` for root and the
// service's own user.
bool hasPlaceFor(const PlacesHeld& held, bool privileged, const PlaceLimits& limits);
