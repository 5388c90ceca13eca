/*
 * Checks ServerList, the comma-separated list of configured server entries. The tests cover how
 * text splits into entries, how entries are matched, added, removed and written back to text, and
 * how an entry splits into host and port. They also check that the list round-trips through
 * "/Settings/ManualHubs" in a MemoryApplication.
 */
#include "app/ServerList.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/MemoryApplication.h"

namespace {

using testsupport::MemoryApplication;

std::vector<wxString> entriesOf(const wxString& text) { return ServerList::parse(text).entries(); }

// An empty text has no entries, and a single final comma adds none. Empty entries between or
// before commas are kept, so "," is one empty entry and ",," is two. Spaces are not trimmed.
TEST(ServerListTest, EmptyEntriesBetweenCommasCountNoneAfterAFinalComma)
{
    struct Case {
        const char* text;
        std::vector<wxString> entries;
    };
    const Case cases[] = {
        {"", {}},
        {"a:1", {"a:1"}},
        {"a:1,b:2", {"a:1", "b:2"}},
        {"a:1,,b:2", {"a:1", "", "b:2"}},
        {",a:1", {"", "a:1"}},
        {"a:1,", {"a:1"}},
        {",", {""}},
        {",,", {"", ""}},
        {" a:1 ", {" a:1 "}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(entriesOf(c.text), c.entries) << c.text;
}

// contains compares whole entries and letter case, so "a:17" misses "xa:17". containsMatch lets
// the caller choose the comparison, which here ignores case.
TEST(ServerListTest, EntriesAreComparedWhole)
{
    const ServerList list = ServerList::parse("xa:17,b:2");
    EXPECT_FALSE(list.contains("a:1"));
    EXPECT_FALSE(list.contains("a:17"));
    EXPECT_TRUE(list.contains("xa:17"));
    EXPECT_TRUE(list.contains("b:2"));
    EXPECT_FALSE(list.contains("B:2"));
    EXPECT_TRUE(list.containsMatch([](const wxString& entry) { return entry.Upper() == "B:2"; }));
}

// Adding to an empty list writes no leading comma, and an empty entry already in the text stays
// where it is.
TEST(ServerListTest, AddAppendsAfterAComma)
{
    ServerList list = ServerList::parse("");
    list.add("a:1");
    EXPECT_EQ(list.text(), "a:1");
    list.add("b:2");
    EXPECT_EQ(list.text(), "a:1,b:2");
    ServerList withGap = ServerList::parse("a:1,,b:2");
    withGap.add("c:3");
    EXPECT_EQ(withGap.text(), "a:1,,b:2,c:3");
}

// A removal writes the list back without the entry and without empty entries; one that finds
// nothing leaves the list as it was.
TEST(ServerListTest, RemoveDropsEveryEqualEntryAndTheEmptyOnes)
{
    ServerList list = ServerList::parse("a:1,,xa:1,a:1,b:2");
    EXPECT_TRUE(list.remove("a:1"));
    EXPECT_EQ(list.text(), "xa:1,b:2");

    ServerList untouched = ServerList::parse("a:1,,b:2");
    // "a:" equals no whole entry, so remove returns false and the empty entry is not dropped
    // either.
    EXPECT_FALSE(untouched.remove("a:"));
    EXPECT_EQ(untouched.text(), "a:1,,b:2");

    ServerList matched = ServerList::parse("A:1,b:2");
    EXPECT_TRUE(matched.removeMatches([](const wxString& entry) { return entry.Lower() == "a:1"; }));
    EXPECT_EQ(matched.text(), "b:2");
}

// An unbracketed IPv6 address also splits at its last colon, giving host "fe80:" and port "1". For
// "host:", the port is empty but present.
TEST(ServerListTest, PortFollowsTheLastColon)
{
    struct Case {
        const char* entry;
        const char* host;
        const char* port;
        bool hasPort;
    };
    const Case cases[] = {
        {"host:7575", "host", "7575", true},
        {"[fe80::1]:7575", "[fe80::1]", "7575", true},
        {"fe80::1", "fe80:", "1", true},
        {"host:", "host", "", true},
        {"host", "host", "", false},
        {"", "", "", false},
    };
    for (const Case& c : cases) {
        const ServerList::HostPort parts = ServerList::splitAtLastColon(c.entry);
        EXPECT_EQ(parts.host, c.host) << c.entry;
        EXPECT_EQ(parts.port, c.port) << c.entry;
        EXPECT_EQ(parts.hasPort, c.hasPort) << c.entry;
    }
}

TEST(ServerListTest, ReadsAndWritesTheConfiguredServersSetting)
{
    MemoryApplication application;
    // An absent key reads as an empty list.
    EXPECT_TRUE(ServerList::read(application).entries().empty());
    application.values["/Settings/ManualHubs"] = "a:1,b:2";
    ServerList list = ServerList::read(application);
    list.add("c:3");
    EXPECT_TRUE(list.write(application));
    EXPECT_EQ(application.valueOf("/Settings/ManualHubs"), "a:1,b:2,c:3");
}

} // namespace
