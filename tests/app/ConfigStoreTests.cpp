/*
 * Runs ConfigStore against real files in a temporary directory, with HOME pointed at a private
 * home. A store is opened with an optional path and the executable's path. open picks the option
 * file first, then a shared file beside the executable that is read under a per-user home file,
 * then a per-user home file, and it logs the choice. The tests check defaults on reads, which
 * writes reach disk at once, file modes, damaged and unreadable files, encodings, deleteAll and
 * concurrent writers. Each test writes its files before opening a store and checks the disk
 * afterwards.
 */
#include "app/ConfigStore.h"
#include "support/CapturedLog.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>
#include <vector>
#include <wx/log.h>

namespace fs = std::filesystem;

namespace {

using testsupport::CapturedLog;
using testsupport::readFile;
using testsupport::writeFile;

std::string utf16leWithMark(std::u16string_view text)
{
    std::string bytes = "\xff\xfe";
    for (char16_t c : text) {
        bytes += static_cast<char>(c & 0xff);
        bytes += static_cast<char>(c >> 8);
    }
    return bytes;
}

// The store takes wxString paths, and its log lines are compared as wxString. Every path therefore
// goes through this one UTF-8 conversion, so the compared values are built the same way.
wxString wx(const fs::path& path)
{
    return wxString::FromUTF8(path.string());
}

// A private directory with its own home, so the per-user files never touch the real one.
class ConfigStoreTest : public testing::Test {
protected:
    // SetUp saves the old HOME and working directory before changing anything, so TearDown can put
    // both back for later tests.
    void SetUp() override
    {
        home = root / "home";
        fs::create_directories(home);
        executable = root / "bin" / "qnclient";
        fs::create_directories(executable.parent_path());
        // HOME may be unset. The optional records that, so TearDown unsets it again instead of
        // setting an empty value.
        if (const char* oldHome = std::getenv("HOME"))
            savedHome = oldHome;
        setenv("HOME", home.c_str(), 1);
        // Some tests change directory, and the working directory belongs to the whole process, so
        // it must be restored.
        savedCwd = fs::current_path();
    }

    void TearDown() override
    {
        fs::current_path(savedCwd);
        if (savedHome)
            setenv("HOME", savedHome->c_str(), 1);
        else
            unsetenv("HOME");
    }

    // Opens the file named like the option c.
    wxString openAt(ConfigStore& store, const fs::path& path)
    {
        // The executable path is passed so open can look for the shared file in its directory.
        return store.open(wx(path), wx(executable));
    }

    // directory is declared before root, so it is built first and root can copy its path in its
    // initialiser. Reordering these members would read a TempDir that is not yet constructed.
    testsupport::TempDir directory;
    const fs::path root = directory.path;
    fs::path home;
    fs::path executable;
    fs::path savedCwd;
    std::optional<std::string> savedHome;
    // Captures wx log records for the whole test, so open's choice messages can be checked.
    CapturedLog log;
};

TEST_F(ConfigStoreTest, OptionFileIsReadAndWrittenAndLogged)
{
    const fs::path file = root / "etc" / "client.ini";
    writeFile(file, "[General]\nLanguage=DE-DE\n");
    // A shared file beside the executable is present as well, to show that the option file takes
    // precedence over it.
    writeFile(executable.parent_path() / "qnui.ini", "[General]\nLanguage=FR-FR\n");

    ConfigStore store;
    EXPECT_EQ(openAt(store, file), wx(file));
    EXPECT_EQ(store.path(), wx(file));
    EXPECT_TRUE(log.contains(wxLOG_Message, "Using config at " + wx(file)));
    EXPECT_EQ(store.configReadString("/General/Language", "EN-US"), "DE-DE");

    EXPECT_TRUE(store.configWriteString("/General/ClientId", "desk"));
    EXPECT_NE(readFile(file).find("ClientId=desk"), std::string::npos);
    // No per-user home file is created while an option file is in use.
    EXPECT_FALSE(fs::exists(home / ".qnui"));
    EXPECT_FALSE(fs::exists(home / ".qnclient"));
}

TEST_F(ConfigStoreTest, RelativeOptionPathIsMadeAbsolute)
{
    fs::create_directories(root / "work" / "sub");
    fs::current_path(root / "work");
    // Each option is resolved against root/work. "." and ".." are normalised, a leading ~ expands
    // to HOME, and $HOME stays a literal directory name.
    const std::vector<std::pair<std::string, fs::path>> cases = {
        {"client.ini", root / "work" / "client.ini"},
        {"./sub/../client.ini", root / "work" / "client.ini"},
        {"../other.ini", root / "other.ini"},
        {"~/mine.ini", home / "mine.ini"},
        {"$HOME/literal.ini", root / "work" / "$HOME" / "literal.ini"},
    };
    for (const auto& [option, expected] : cases) {
        SCOPED_TRACE(option);
        ConfigStore store;
        EXPECT_EQ(store.open(option, wx(executable)), wx(expected));
        EXPECT_TRUE(log.contains(wxLOG_Message, "Using config at " + wx(expected)));
    }

    // The absolute path stays right after the working directory changes (as a daemon does).
    ConfigStore store;
    store.open("client.ini", wx(executable));
    // Moving to / after open shows that the write goes to the path fixed at open, not to one
    // resolved again against the new working directory.
    fs::current_path("/");
    EXPECT_TRUE(store.configWriteString("/General/ClientId", "x"));
    EXPECT_TRUE(fs::exists(root / "work" / "client.ini"));
}

TEST_F(ConfigStoreTest, SharedFileBesideExecutableIsReadOnlyBase)
{
    const fs::path shared = executable.parent_path() / "qnui.ini";
    const std::string sharedText = "[General]\nLanguage=DE-DE\nClientId=shared\n";
    writeFile(shared, sharedText);
    writeFile(home / ".qnclient", "[General]\nClientId=personal\n");

    ConfigStore store;
    // The shared path is returned, but reads put the home file over it. Where both files hold a
    // key the home file wins, so ClientId reads "personal" while Language falls through to
    // "DE-DE".
    EXPECT_EQ(store.open("", wx(executable)), wx(shared));
    EXPECT_TRUE(log.contains(wxLOG_Message, "Found config in executable path, using " + wx(shared)));
    EXPECT_EQ(store.configReadString("/General/Language", ""), "DE-DE");
    EXPECT_EQ(store.configReadString("/General/ClientId", ""), "personal");

    // Writes land only in the home file, and the shared file's bytes stay as they were. deleteAll
    // removes the home file but leaves the shared one.
    EXPECT_TRUE(store.configWriteString("/General/Language", "EN-US"));
    EXPECT_EQ(store.configReadString("/General/Language", ""), "EN-US");
    EXPECT_NE(readFile(home / ".qnclient").find("Language=EN-US"), std::string::npos);
    EXPECT_EQ(readFile(shared), sharedText);

    EXPECT_TRUE(store.deleteAll());
    EXPECT_FALSE(fs::exists(home / ".qnclient"));
    EXPECT_EQ(readFile(shared), sharedText);
}

TEST_F(ConfigStoreTest, WithoutOptionOrSharedFileThePerUserFileOfQnuiIsUsed)
{
    writeFile(home / ".qnclient", "[General]\nClientId=other\n");
    ConfigStore store;
    // The path returned differs from the file written at 225, so that file's ClientId is not read.
    // Opening and reading create nothing.
    EXPECT_EQ(store.open("", wx(executable)), wx(home / ".qnui"));
    EXPECT_TRUE(log.contains(wxLOG_Message, "Using config at " + wx(home / ".qnui")));
    EXPECT_EQ(store.configReadString("/General/ClientId", "none"), "none");
    EXPECT_FALSE(fs::exists(home / ".qnui"));

    // The first write creates the file and stores false as the digit 0.
    EXPECT_TRUE(store.configWriteBool("/General/AutoFind", false));
    EXPECT_NE(readFile(home / ".qnui").find("AutoFind=0"), std::string::npos);
}

TEST_F(ConfigStoreTest, NewFileIsPrivateWhateverTheProcessUmask)
{
    // Under umask 022 a new file would usually get 0644. The check for 0600 below shows the store
    // narrows the mode beyond what the umask gives.
    const mode_t oldMask = umask(022);
    const fs::path file = root / "client.ini";
    {
        ConfigStore store;
        openAt(store, file);
        EXPECT_TRUE(store.configWriteString("/Transport/TuvoriPin", "pin"));
    }
    umask(oldMask);
    struct stat status {};
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(ConfigStoreTest, StringAndBoolWritesReachTheFileAtOnceIntWritesOnlyWhenAsked)
{
    const fs::path file = root / "client.ini";
    ConfigStore store;
    openAt(store, file);

    EXPECT_TRUE(store.configWriteString("/General/ClientId", "desk"));
    EXPECT_TRUE(store.configWriteBool("/General/ReverseLookup", true));
    const std::string afterImmediateWrites = readFile(file);
    EXPECT_NE(afterImmediateWrites.find("ClientId=desk"), std::string::npos);
    EXPECT_NE(afterImmediateWrites.find("ReverseLookup=1"), std::string::npos);

    // The third argument decides whether an int write is flushed now. With false the value stays
    // in memory: reads see it, but the disk does not until flush or close. With true it is written
    // through like strings and bools.
    EXPECT_TRUE(store.configWriteInt("/Transport/PingInterval", 7, false));
    EXPECT_EQ(readFile(file), afterImmediateWrites);
    EXPECT_EQ(store.configReadInt("/Transport/PingInterval", 3), 7);
    EXPECT_TRUE(store.flush());
    EXPECT_NE(readFile(file).find("PingInterval=7"), std::string::npos);

    EXPECT_TRUE(store.configWriteInt("/Transport/PingTimeout", 12, true));
    EXPECT_NE(readFile(file).find("PingTimeout=12"), std::string::npos);

    // Closing is the shutdown flush.
    EXPECT_TRUE(store.configWriteInt("/General/BonjourLookupTimeout", 9, false));
    store.close();
    EXPECT_NE(readFile(file).find("BonjourLookupTimeout=9"), std::string::npos);
}

TEST_F(ConfigStoreTest, BooleansAreWrittenAsDigitsAndReadAsNumbers)
{
    const fs::path file = root / "client.ini";
    // Bool reads parse the text as a number. Any non-zero number is true (2, -1) and 0 is false.
    // Text that is not a number ("yes", "true"), an empty value or a missing key all give the
    // default.
    writeFile(file, "[General]\nTwo=2\nMinus=-1\nZero=0\nYes=yes\nTrue=true\nEmpty=\n");
    ConfigStore store;
    openAt(store, file);

    struct Case {
        const char* key;
        bool withDefaultFalse;
        bool withDefaultTrue;
    };
    const Case cases[] = {
        {"/General/Two", true, true},      {"/General/Minus", true, true},
        {"/General/Zero", false, false},   {"/General/Yes", false, true},
        {"/General/True", false, true},    {"/General/Empty", false, true},
        {"/General/Absent", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(store.configReadBool(c.key, false), c.withDefaultFalse);
        EXPECT_EQ(store.configReadBool(c.key, true), c.withDefaultTrue);
        // configReadBoolDefaultFalse matches configReadBool with a false default in each case.
        EXPECT_EQ(store.configReadBoolDefaultFalse(c.key), c.withDefaultFalse);
    }

    EXPECT_TRUE(store.configWriteBool("/General/On", true));
    EXPECT_TRUE(store.configWriteBool("/General/Off", false));
    EXPECT_EQ(store.configReadString("/General/On", ""), "1");
    EXPECT_EQ(store.configReadString("/General/Off", ""), "0");
}

TEST_F(ConfigStoreTest, LookupsTellWhetherTheKeyExisted)
{
    const fs::path file = root / "client.ini";
    // Huge, 99999999999, is beyond the int range, so configReadInt returns the default 10 rather
    // than a cut-down value.
    writeFile(file, "[General]\nName=server one\nNumber=42\nText=abc\nHuge=99999999999\n"
                    "Shell=echo $HOME %s\n");
    ConfigStore store;
    openAt(store, file);

    // A missing key leaves the output as it was, so a caller can preset a default.
    wxString text = "untouched";
    EXPECT_FALSE(store.configLookupString("/General/Absent", text));
    EXPECT_EQ(text, "untouched");
    EXPECT_TRUE(store.configLookupString("/General/Name", text));
    EXPECT_EQ(text, "server one");

    EXPECT_EQ(store.configReadString("/General/Absent", "7574"), "7574");
    EXPECT_EQ(store.configReadString("/General/Name", "fallback"), "server one");
    // Values are data; nothing in them is expanded.
    EXPECT_EQ(store.configReadString("/General/Shell", ""), "echo $HOME %s");

    EXPECT_EQ(store.configReadLong("/General/Number", 1), 42);
    EXPECT_EQ(store.configReadLong("/General/Absent", 384), 384);
    // A text that is no number reads as the default.
    EXPECT_EQ(store.configReadLong("/General/Text", 6), 6);
    EXPECT_EQ(store.configReadInt("/General/Number", 1), 42);
    EXPECT_EQ(store.configReadInt("/General/Text", 3), 3);
    EXPECT_EQ(store.configReadInt("/General/Huge", 10), 10);
}

TEST_F(ConfigStoreTest, MissingFileGivesDefaultsAndIsCreatedByTheFirstWrite)
{
    const fs::path file = root / "new" / "client.ini";
    fs::create_directories(file.parent_path());
    ConfigStore store;
    openAt(store, file);
    // Opening, reading and a flush with nothing changed all leave the file absent; only a real
    // write creates it.
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(store.configReadLong("/General/ReverseLookupPort", 7573), 7573);
    EXPECT_TRUE(store.flush());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(store.configWriteString("/Settings/ManualHubs", "a:1"));
    EXPECT_TRUE(fs::exists(file));
}

// This counter is global because wxSetAssertHandler takes a plain function pointer, which cannot
// carry state.
int failedAssertions = 0;

void countAssertion(const wxString&, int, const wxString&, const wxString&, const wxString&)
{
    ++failedAssertions;
}

TEST_F(ConfigStoreTest, DamagedFilesGiveDefaults)
{
    failedAssertions = 0;
    // The previous handler is put back after the loop. A failing EXPECT inside the loop does not
    // return early, so the restore still runs.
    const wxAssertHandler_t previousHandler = wxSetAssertHandler(countAssertion);
    // Each damaged file must parse without a wx assertion and act like an empty file: defaults
    // come back, and a write succeeds and reads back. The binary case passes its length, 12,
    // because the literal holds NUL bytes that would otherwise end the string.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty", ""},
        {"unclosed group", "[General\nLanguage=DE-DE\n"},
        {"no equals sign", "[General]\nLanguage\n[]\n"},
        {"empty entry name", "[General]\n=value\n = \nOther=\n"},
        {"binary", std::string("\0\x01\xff\xfe\x80[\x7f]=\n\n\0", 12)},
        {"invalid utf-8", "[General]\nClientId=\xc3\x28\xff\n"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        const fs::path file = root / (name + ".ini");
        writeFile(file, text);
        ConfigStore store;
        openAt(store, file);
        EXPECT_EQ(store.configReadString("/General/Language", "EN-US"), "EN-US");
        EXPECT_EQ(store.configReadLong("/Transport/CompressionLimit", 384), 384);
        EXPECT_TRUE(store.configWriteString("/General/ClientId", "desk"));
        EXPECT_EQ(store.configReadString("/General/ClientId", ""), "desk");
    }
    wxSetAssertHandler(previousHandler);
    // Zero means no damaged file tripped a wx assertion.
    EXPECT_EQ(failedAssertions, 0);
}

// A file that exists but cannot be read is never written over: every write fails, the
// error is logged once, and the file stays as it was.
TEST_F(ConfigStoreTest, UnreadableFileIsLeftAloneAndWritesFail)
{
    const std::string saved = "[General]\nClientId=desk\nPresavedPasswords=secret\n";
    const std::vector<std::string> cases = {"directory in place of the file", "file without read permission"};
    for (const std::string& name : cases) {
        SCOPED_TRACE(name);
        CapturedLog errors;
        const fs::path file = root / "client.ini";
        // Clears whatever the previous case left at this path, whether a directory or a file.
        fs::remove_all(file);
        ConfigStore store;
        if (name == cases[0]) {
            fs::create_directories(file);
            openAt(store, file);
        } else {
            // Root reads any file, so the store is opened under another user; the writes
            // below are tried as root again, who could replace the file.
            writeFile(file, saved);
            // root keeps owner rwx plus execute for others only, so another user can reach the
            // file by name but cannot list the directory. The file itself has no permissions at
            // all.
            fs::permissions(root, fs::perms::owner_all | fs::perms::others_exec);
            fs::permissions(file, fs::perms::none);
            const uid_t user = geteuid();
            // A non-root user already cannot read a mode-000 file, so only root switches its
            // effective id, which makes the read in open fail.
            ASSERT_TRUE(user != 0 || seteuid(65534) == 0);
            openAt(store, file);
            ASSERT_EQ(seteuid(user), 0);
        }
        EXPECT_EQ(store.configReadString("/General/ClientId", "none"), "none");
        EXPECT_FALSE(store.configWriteString("/General/ClientId", "other"));
        EXPECT_FALSE(store.configWriteBool("/General/AutoFind", true));
        EXPECT_FALSE(store.configWriteInt("/Transport/PingInterval", 4, false));
        EXPECT_FALSE(store.configWriteInt("/Transport/PingTimeout", 4, true));
        EXPECT_FALSE(store.flush());
        EXPECT_FALSE(store.deleteAll());
        store.close();
        // Counted over open, each failed write, flush, deleteAll and close: the read error must be
        // reported once, not once per call.
        std::size_t reported = 0;
        for (const auto& record : errors.records())
            reported += record.level == wxLOG_Error && record.text.Contains("Cannot read config at") ? 1 : 0;
        EXPECT_EQ(reported, 1u);
        if (name == cases[0]) {
            EXPECT_TRUE(fs::is_directory(file));
        } else {
            // Read permission is given back only so readFile can compare the bytes.
            fs::permissions(file, fs::perms::owner_read);
            EXPECT_EQ(readFile(file), saved);
        }
    }
}

TEST_F(ConfigStoreTest, EncodingFollowsByteOrderMarkElseUtf8)
{
    // With no mark the bytes are taken as UTF-8. A UTF-8 mark is skipped, and a UTF-16LE mark
    // switches the decoding; each case must yield the same string.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"utf-8", "[General]\nClientId=K\xc3\xbc" "che\n"},
        {"utf-8 with mark", "\xef\xbb\xbf[General]\nClientId=K\xc3\xbc" "che\n"},
        {"utf-16le with mark", utf16leWithMark(u"[General]\nClientId=K\u00fcche\n")},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        const fs::path file = root / "client.ini";
        writeFile(file, text);
        ConfigStore store;
        openAt(store, file);
        EXPECT_EQ(store.configReadString("/General/ClientId", ""), wxString::FromUTF8("K\xc3\xbc" "che"));
    }
}

TEST_F(ConfigStoreTest, DeleteAllRemovesEveryEntryAndTheFile)
{
    const fs::path file = root / "client.ini";
    ConfigStore store;
    openAt(store, file);
    EXPECT_TRUE(store.configWriteString("/AutoShare/All", "1"));
    // This int write is not flushed, so deleteAll must also drop pending values in memory; the
    // read at 461 gets the default 3.
    EXPECT_TRUE(store.configWriteInt("/Transport/PingInterval", 5, false));
    ASSERT_TRUE(fs::exists(file));

    EXPECT_TRUE(store.deleteAll());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(store.configReadString("/AutoShare/All", "absent"), "absent");
    EXPECT_EQ(store.configReadInt("/Transport/PingInterval", 3), 3);
    // close after deleteAll does not bring the file back, so no pending value is left to flush.
    store.close();
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(ConfigStoreTest, ConcurrentWritersLoseNothing)
{
    const fs::path file = root / "client.ini";
    // 8 threads each write 40 keys, as text and as a number, with flushed and unflushed int writes
    // taking turns. For example, thread 3, key 5 gives "3-5" and 3005. The unflushed values must
    // still be on disk for the reopened store, so destroying the store at the end of the block
    // persists them.
    constexpr int threadCount = 8;
    constexpr int keysPerThread = 40;
    {
        ConfigStore store;
        openAt(store, file);
        std::vector<std::thread> writers;
        for (int t = 0; t < threadCount; ++t) {
            // t is captured by value because the loop variable keeps changing; the store is
            // captured by reference and shared by all threads.
            writers.emplace_back([&store, t] {
                for (int k = 0; k < keysPerThread; ++k) {
                    const wxString key = wxString::Format("/Thread%d/Key%d", t, k);
                    store.configWriteString(key + "Text", wxString::Format("%d-%d", t, k));
                    store.configWriteInt(key + "Number", t * 1000 + k, k % 2 == 0);
                    store.configReadString(key + "Text", "");
                }
            });
        }
        for (auto& writer : writers)
            writer.join();
    }

    ConfigStore reopened;
    openAt(reopened, file);
    for (int t = 0; t < threadCount; ++t) {
        for (int k = 0; k < keysPerThread; ++k) {
            const wxString key = wxString::Format("/Thread%d/Key%d", t, k);
            EXPECT_EQ(reopened.configReadString(key + "Text", ""), wxString::Format("%d-%d", t, k));
            EXPECT_EQ(reopened.configReadInt(key + "Number", -1), t * 1000 + k);
        }
    }
}

} // namespace
