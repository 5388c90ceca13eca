// Who gets a place among the TLS set-ups: a free place, the place of the oldest set-up of a
// source that holds its share, or else of the oldest set-up of all; never a second share.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/SetUpPlaces.h"

namespace {

using Kind = SetUpPlace::Kind;
constexpr SetUpPlaceLimits kLimits{4, 2};

struct Case {
    const char* name;
    std::vector<std::string> held; // oldest first
    const char* source;
    Kind kind;
    std::size_t replaced;
};

} // namespace

TEST(SetUpPlaces, GoesToAFreePlaceOrToTheOldestOfABusySource)
{
    const Case cases[] = {
        {"FirstOfAll", {}, "a", Kind::free, 0},
        {"SecondOfASource", {"a"}, "a", Kind::free, 0},
        {"ThirdOfASourceWithPlacesFree", {"a", "a"}, "a", Kind::sourceFull, 0},
        {"LastFreePlace", {"a", "a", "b"}, "c", Kind::free, 0},
        {"NewSourceTakesTheOldestOfABusyOne", {"a", "b", "b", "c"}, "d", Kind::replaces, 1},
        {"TheOldestBusyOneWhenSeveralAre", {"b", "b", "a", "a"}, "c", Kind::replaces, 0},
        {"NewSourceTakesTheOldestOfAllWhenNoneIsBusy", {"a", "b", "c", "d"}, "e", Kind::replaces, 0},
        {"ASourceThatHoldsOneWaits", {"a", "b", "b", "c"}, "a", Kind::allTaken, 0},
        {"ABusySourceWhenAllAreTaken", {"a", "a", "b", "c"}, "a", Kind::sourceFull, 0},
    };
    for (const Case& c : cases) {
        const SetUpPlace place = chooseSetUpPlace(c.held, c.source, kLimits);
        EXPECT_EQ(place.kind, c.kind) << c.name;
        if (c.kind == Kind::replaces) {
            EXPECT_EQ(place.replaced, c.replaced) << c.name;
        }
    }
}
