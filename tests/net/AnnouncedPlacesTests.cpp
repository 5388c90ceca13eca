// Who among the servers that announced themselves gets a connection: anyone while places are
// free and the source holds less than its share; nobody once every place is taken.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/AnnouncedPlaces.h"

namespace {

using Admission = AnnouncedAdmission;
constexpr AnnouncedLimits kLimits{4, 2};

struct Case {
    const char* name;
    std::vector<std::string> held;
    const char* source;
    Admission admission;
};

} // namespace

TEST(AnnouncedPlaces, AdmitsWithinTheWholeAndTheSourcesShare)
{
    const Case cases[] = {
        {"FirstOfAll", {}, "a", Admission::admitted},
        {"SecondOfASource", {"a"}, "a", Admission::admitted},
        {"ThirdOfASourceWithPlacesFree", {"a", "a"}, "a", Admission::sourceFull},
        {"AnotherSourceBesideAFullOne", {"a", "a"}, "b", Admission::admitted},
        {"LastFreePlace", {"a", "a", "b"}, "c", Admission::admitted},
        {"NewSourceWhenAllAreTaken", {"a", "b", "c", "d"}, "e", Admission::allTaken},
        {"FullSourceWhenAllAreTaken", {"a", "a", "b", "c"}, "a", Admission::allTaken},
    };
    for (const Case& c : cases)
        EXPECT_EQ(admitAnnounced(c.held, c.source, kLimits), c.admission) << c.name;
}
