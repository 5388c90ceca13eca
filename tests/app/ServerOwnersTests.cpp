// Who added the configured servers: pairs of an entry and a uid beside the list, read back
// as they were written, dropped with their entries, and counted as a user's share sees them.
#include "app/ServerOwners.h"

#include <gtest/gtest.h>

#include "support/MemoryApplication.h"

namespace {

using testsupport::MemoryApplication;

// A pair whose uid is no number, and a last entry without a uid, are the administrator's.
TEST(ServerOwnersTest, ReadsThePairsAndTakesAnythingElseForTheAdministrators)
{
    const ServerOwners owners = ServerOwners::parse("a:1,1000,b:2,x,c:3,4294967295,d:4");
    EXPECT_EQ(owners.addedBy("a:1"), 1000u);
    EXPECT_EQ(owners.addedBy("b:2"), std::nullopt);
    EXPECT_EQ(owners.addedBy("c:3"), 4294967295u);
    EXPECT_EQ(owners.addedBy("d:4"), std::nullopt);
    EXPECT_EQ(owners.addedBy("x"), std::nullopt);
}

// The list's key is left as it is; the records of entries gone from the list are dropped.
TEST(ServerOwnersTest, WritesTheRecordsOfTheListsEntriesBesideTheList)
{
    MemoryApplication application;
    application.values["/Settings/ManualHubs"] = "a:1,b:2,c:3";
    ServerOwners owners = ServerOwners::read(application);
    owners.recordAddedBy("a:1", 1000);
    owners.recordAddedBy("gone:9", 1000);
    owners.recordAddedBy("c:3", 1001);
    owners.forget("c:3");
    ASSERT_TRUE(owners.write(application, ServerList::read(application)));
    EXPECT_EQ(application.values["/Settings/ManualHubOwners"], "a:1,1000");
    EXPECT_EQ(application.values["/Settings/ManualHubs"], "a:1,b:2,c:3");
    EXPECT_EQ(ServerOwners::read(application).addedBy("a:1"), 1000u);
}

TEST(ServerOwnersTest, CountsThePlacesAsTheAskersShareSeesThem)
{
    const ServerList list = ServerList::parse("a:1,b:2,c:3,d:4,gone-from-the-list:0");
    const ServerOwners owners = ServerOwners::parse("a:1,1000,b:2,1000,c:3,1001,e:5,1000");
    const struct {
        std::optional<std::uint32_t> uid;
        PlacesHeld held;
    } cases[] = {
        {1000u, {5, 3, 2}},
        {1001u, {5, 3, 1}},
        {1002u, {5, 3, 0}},
        {std::nullopt, {5, 3, 0}},
    };
    for (const auto& c : cases) {
        const PlacesHeld held = owners.placesHeld(list, c.uid);
        EXPECT_EQ(held.all, c.held.all);
        EXPECT_EQ(held.ordinaryUsers, c.held.ordinaryUsers);
        EXPECT_EQ(held.byThisUser, c.held.byThisUser) << (c.uid ? *c.uid : 0);
    }
}

} // namespace
