// Who may start a name look-up: the administrator's dials up to the dials' places, ordinary
// users' dials within their share of those, and the rendezvous server's look-up in a place
// of its own that no dial takes.
#include <gtest/gtest.h>

#include "net/LookupShares.h"

namespace {

constexpr LookupLimits kLimits{4, 2, 1};

struct Case {
    const char* name;
    LookupsHeld held; // administrator, ordinary user, rendezvous
    LookupShare share;
    bool starts;
};

} // namespace

TEST(LookupShares, UsersHoldTheirShareAndTheRendezvousLookUpHasItsOwnPlace)
{
    using enum LookupShare;
    const Case cases[] = {
        {"AdministratorFirst", {0, 0, 0}, administrator, true},
        {"AdministratorBesideAFullUserShare", {1, 2, 0}, administrator, true},
        {"AdministratorWhenEveryDialPlaceIsTaken", {2, 2, 0}, administrator, false},
        {"AdministratorFillsTheDialPlaces", {4, 0, 1}, administrator, false},
        {"UserFirst", {0, 0, 0}, ordinaryUser, true},
        {"UserWithinItsShare", {0, 1, 0}, ordinaryUser, true},
        {"UserBeyondItsShare", {0, 2, 0}, ordinaryUser, false},
        {"UserWhenTheAdministratorHoldsTheRest", {3, 1, 0}, ordinaryUser, false},
        {"RendezvousWhenEveryDialPlaceIsTaken", {2, 2, 0}, rendezvous, true},
        {"SecondRendezvous", {0, 0, 1}, rendezvous, false},
        {"DialsBesideTheRendezvousLookUp", {3, 0, 1}, administrator, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mayStartLookup(c.held, c.share, kLimits), c.starts) << c.name;
}
