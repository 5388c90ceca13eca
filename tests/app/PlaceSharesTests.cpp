// Who may take one more of the places that local users share with the administrator: root
// and the service's user any free place, every other user within its own share and within
// the users' share.
#include <gtest/gtest.h>

#include "app/PlaceShares.h"

namespace {

constexpr PlaceLimits kLimits{8, 4, 2};

struct Case {
    const char* name;
    PlacesHeld held; // all, ordinary users, this user
    bool privileged;
    bool takes;
};

} // namespace

TEST(PlaceShares, UsersHoldTheirSharesAndTheAdministratorAnyFreePlace)
{
    const Case cases[] = {
        {"UserFirst", {0, 0, 0}, false, true},
        {"UserWithinItsShare", {3, 1, 1}, false, true},
        {"UserBeyondItsOwnShare", {2, 2, 2}, false, false},
        {"UserWhenTheUsersShareIsFull", {4, 4, 0}, false, false},
        {"UserBesideTheAdministrator", {7, 0, 0}, false, true},
        {"UserWhenEveryPlaceIsTaken", {8, 0, 0}, false, false},
        {"AdministratorBesideAFullUsersShare", {4, 4, 0}, true, true},
        {"AdministratorTakesTheLastPlace", {7, 4, 0}, true, true},
        {"AdministratorWhenEveryPlaceIsTaken", {8, 4, 0}, true, false},
        {"AdministratorHasNoShareOfItsOwnToFill", {6, 0, 6}, true, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hasPlaceFor(c.held, c.privileged, kLimits), c.takes) << c.name;
}
