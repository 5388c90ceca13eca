#include "app/service/SavedPasswords.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <gtest/gtest.h>
#include <wx/tokenzr.h>

#include "DeviceTestSupport.h"
#include "app/service/PasswordProtection.h"

using namespace devicetest;

namespace {

const char kKey[] = "/General/PresavedPasswords";
const char kEntriesKey[] = "/General/PresavedPasswordEntries";
const char kHub[] = "hub:7575";

// A plain connection dialled for `entry`.
SavedPasswords::Peer peer(const wxString& deviceKey, const wxString& entry = kHub)
{
    return {deviceKey, entry, false};
}

class SavedPasswordsTest : public testing::Test {
protected:
    wxArrayString storedParts() const
    {
        return wxStringTokenize(application.valueOf(kKey), ",", wxTOKEN_RET_EMPTY_ALL);
    }

    TempDir dir;
    std::filesystem::path keyFile = dir.path / "client.ini.key";
    MemoryApplication application;
    SavedPasswords saved{application, [this] { return wxString(keyFile.string()); }};
};

TEST_F(SavedPasswordsTest, ProtectedRoundTripNeverStoresTheClearText)
{
    saved.add(peer("S.5"), "first secret");
    saved.add(peer("T.6"), "second secret");
    saved.add(peer("S.5"), "first secret"); // already there: nothing added

    const wxArrayString parts = storedParts();
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0], "S.5");
    EXPECT_EQ(parts[2], "T.6");
    EXPECT_TRUE(PasswordProtection::isProtected(parts[1]));
    EXPECT_TRUE(PasswordProtection::isProtected(parts[3]));
    EXPECT_FALSE(application.valueOf(kKey).Contains("secret"));

    // Another instance with the same key file reads them.
    SavedPasswords again(application, [this] { return wxString(keyFile.string()); });
    EXPECT_EQ(again.find(peer("S.5")), "first secret");
    EXPECT_EQ(again.find(peer("T.6")), "second secret");
    EXPECT_EQ(again.find(peer("U.7")), "");
}

TEST_F(SavedPasswordsTest, KeyFileIsPrivateAndMadeOnce)
{
    EXPECT_FALSE(std::filesystem::exists(keyFile));
    EXPECT_EQ(saved.find(peer("S.5")), ""); // reading makes no key
    EXPECT_FALSE(std::filesystem::exists(keyFile));
    saved.add(peer("S.5"), "pw");
    struct stat info {};
    ASSERT_EQ(lstat(keyFile.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 32);
    const std::string key = readFile(keyFile);
    saved.add(peer("T.6"), "pw2");
    EXPECT_EQ(readFile(keyFile), key);
}

TEST_F(SavedPasswordsTest, ClearTextListsStillWorkAndAreProtectedAtTheNextWrite)
{
    application.values[kKey] = "S.5,plain one,T.6,plain two";
    EXPECT_EQ(saved.find(peer("S.5")), "plain one");
    EXPECT_EQ(saved.find(peer("T.6")), "plain two");

    saved.add(peer("U.7"), "third");
    const wxArrayString parts = storedParts();
    ASSERT_EQ(parts.size(), 6u);
    for (const std::size_t i : {1u, 3u, 5u})
        EXPECT_TRUE(PasswordProtection::isProtected(parts[i])) << parts[i];
    EXPECT_EQ(saved.find(peer("S.5")), "plain one");
    EXPECT_EQ(saved.find(peer("T.6")), "plain two");
    EXPECT_EQ(saved.find(peer("U.7")), "third");
}

TEST_F(SavedPasswordsTest, RemoveFirstAndClear)
{
    saved.add(peer("S.5"), "a");
    saved.add(peer("S.5"), "b");
    saved.add(peer("T.6"), "c");
    EXPECT_TRUE(saved.removeFirst(peer("S.5")));
    EXPECT_EQ(saved.find(peer("S.5")), "b");
    EXPECT_FALSE(saved.removeFirst(peer("V.9")));
    saved.clear();
    EXPECT_TRUE(application.has(kKey));
    EXPECT_EQ(application.valueOf(kKey), "");
    EXPECT_EQ(application.valueOf(kEntriesKey), "");
    EXPECT_EQ(saved.find(peer("T.6")), "");
}

// Who is given which password of device S.5: one saved on the entry hub:7575, one given on
// a server that announced itself, and one of a list that recorded no entries.
TEST_F(SavedPasswordsTest, APasswordGoesToItsEntryOrToAVerifiedServer)
{
    struct Case {
        const char* name;
        SavedPasswords::Peer asker;
        const char* onTheEntry;
        const char* announced;
        const char* unrecorded;
    };
    const Case cases[] = {
        {"its entry", peer("S.5"), "entry pw", "", "old pw"},
        {"another entry", peer("S.5", "rogue:7576"), "", "", "old pw"},
        {"an announced server", peer("S.5", ""), "", "", ""},
        {"an announced server whose certificate verified", {"S.5", "", true}, "entry pw", "announced pw", "old pw"},
        {"another entry whose certificate verified", {"S.5", "tls:7574", true}, "entry pw", "announced pw", "old pw"},
        {"another device", peer("S.6"), "", "", ""},
        {"no server key", {"", kHub, true}, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        application.values.clear();
        saved.add(peer("S.5"), "entry pw");
        EXPECT_EQ(saved.find(c.asker), c.onTheEntry);
        application.values.clear();
        saved.add(peer("S.5", ""), "announced pw");
        EXPECT_EQ(saved.find(c.asker), c.announced);
        application.values.clear();
        application.values[kKey] = "S.5,old pw";
        EXPECT_EQ(saved.find(c.asker), c.unrecorded);
    }
}

// A password of a list that recorded no entries goes to the first configured entry that asks
// for it, and from then on to that entry only.
TEST_F(SavedPasswordsTest, AnOlderPasswordBelongsToTheFirstEntryThatAsks)
{
    application.values[kKey] = "S.5,old pw,T.6,other";
    EXPECT_EQ(saved.find({"S.5", "", true}), "old pw"); // a verified server takes no entry
    EXPECT_FALSE(application.has(kEntriesKey));
    EXPECT_EQ(saved.find(peer("S.5", "first:7575")), "old pw");
    EXPECT_EQ(application.valueOf(kEntriesKey), "S.5,first:7575,,");
    EXPECT_FALSE(application.valueOf(kKey).Contains("old pw")); // protected when written again
    EXPECT_EQ(saved.find(peer("S.5", "second:7575")), "");
    EXPECT_EQ(saved.find(peer("S.5", "first:7575")), "old pw");
    // The entry that asks first for T.6 takes it, also by giving the same password.
    saved.add(peer("T.6", "second:7575"), "other");
    EXPECT_EQ(application.valueOf(kEntriesKey), "S.5,first:7575,T.6,second:7575");
    EXPECT_EQ(saved.find(peer("T.6", "first:7575")), "");
    EXPECT_EQ(saved.find(peer("T.6", "second:7575")), "other");
}

// The entries are kept pair by pair beside the passwords; a pair that names another device
// than its password (a list edited by hand) is no record, and the order survives a removal.
TEST_F(SavedPasswordsTest, EntriesStayBesideTheirPasswords)
{
    saved.add(peer("S.5", "a:1"), "first");
    saved.add(peer("S.5", "b:2"), "second");
    saved.add(peer("T.6", ""), "third");
    EXPECT_EQ(application.valueOf(kEntriesKey), "S.5,a:1,S.5,b:2,T.6,");
    EXPECT_EQ(saved.find(peer("S.5", "b:2")), "second");

    EXPECT_TRUE(saved.removeFirst(peer("S.5", "a:1")));
    EXPECT_EQ(application.valueOf(kEntriesKey), "S.5,b:2,T.6,");
    EXPECT_EQ(saved.find(peer("S.5", "a:1")), "");
    EXPECT_EQ(saved.find(peer("S.5", "b:2")), "second");
    // Nothing to remove for an entry that is given nothing.
    EXPECT_FALSE(saved.removeFirst(peer("T.6")));

    application.values[kEntriesKey] = "X.9,b:2,T.6,";
    EXPECT_EQ(saved.find(peer("S.5", "c:3")), "second");
    EXPECT_EQ(application.valueOf(kEntriesKey), "S.5,c:3,T.6,");
}

TEST_F(SavedPasswordsTest, PasswordWithCommaIsRefused)
{
    CapturedLog log;
    saved.add(peer("S.5"), "a,b");
    EXPECT_FALSE(application.has(kKey));
    EXPECT_FALSE(log.containsPart("a,b"));
}

TEST_F(SavedPasswordsTest, ProtectedFormBelongsToItsEntryAndKey)
{
    saved.add(peer("S.5"), "secret");
    const wxArrayString parts = storedParts();
    // The same protected form moved to another device does not open.
    application.values[kKey] = "T.6," + parts[1];
    CapturedLog log;
    EXPECT_EQ(saved.find(peer("T.6")), "");
    EXPECT_FALSE(log.containsPart("secret"));

    // Nor with another key.
    application.values[kKey] = "S.5," + parts[1];
    std::filesystem::remove(keyFile);
    {
        std::ofstream other(keyFile, std::ios::binary);
        other << std::string(32, 'k');
    }
    std::filesystem::permissions(keyFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(saved.find(peer("S.5")), "");
}

TEST_F(SavedPasswordsTest, SymbolicLinkAsKeyFileIsRefused)
{
    const auto target = dir.path / "elsewhere";
    {
        std::ofstream out(target, std::ios::binary);
        out << std::string(32, 'k');
    }
    std::filesystem::permissions(target, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::create_symlink(target, keyFile);

    CapturedLog log;
    saved.add(peer("S.5"), "secret");
    EXPECT_FALSE(application.has(kKey)); // never stored in clear
    EXPECT_EQ(readFile(target), std::string(32, 'k'));
    EXPECT_TRUE(log.containsPart("password key file"));

    // A dangling link is not followed to create a file either.
    std::filesystem::remove(target);
    saved.add(peer("S.5"), "secret");
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_FALSE(application.has(kKey));
}

TEST_F(SavedPasswordsTest, KeyFileOpenToOthersIsRefused)
{
    saved.add(peer("S.5"), "secret");
    chmod(keyFile.c_str(), 0644);
    EXPECT_EQ(saved.find(peer("S.5")), "");
}

} // namespace
