/*
 * Checks how a server's configuration key is built and made harmless. buildServerKey picks the
 * name or the serial and may append "|" and the interface. sanitizeServerKeyPart turns path
 * separators, ".." and control characters into "_". flagIsOn and toggleConfigFlag treat a key as
 * on only when it holds "1" and store the flipped value. The toggle tests work on an ini file in a
 * fresh temporary directory through FileApplication, and the last test shows that a hostile name
 * built into an AutoShare key cannot reach a key of another group.
 */
#include "app/ServerKey.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <wx/log.h>

#include "app/Application.h"
#include "app/ConfigStore.h"
#include "support/FileApplication.h"
#include "support/TempDir.h"

namespace {

using testsupport::FileApplication;

// qualifyByName picks the name over the serial, and qualifyByInterface appends "|" and the
// interface only when the interface is not empty. Each part is sanitized on its own, so
// "../General/x" becomes "__General_x", while the "|" between the parts stays.
TEST(ServerKeyTest, KeyIsNameOrSerialQualifiedByInterface)
{
    struct Case {
        const char* name;
        const char* serial;
        const char* interfaceName;
        bool qualifyByName;
        bool qualifyByInterface;
        const char* expected;
    };
    const Case cases[] = {
        {"hub-one", "S123", "eth0", false, false, "S123"},
        {"hub-one", "S123", "eth0", true, false, "hub-one"},
        {"hub-one", "S123", "eth0", false, true, "S123|eth0"},
        {"hub-one", "S123", "eth0", true, true, "hub-one|eth0"},
        {"hub-one", "S123", "", false, true, "S123"},
        {"hub-one", "S123", "", true, true, "hub-one"},
        {"hub.example.com", "S123", "wlan0", true, true, "hub.example.com|wlan0"},
        {"../General/x", "S/1", "e\\th0", true, true, "__General_x|e_th0"},
        {"../General/x", "S/1", "", false, false, "S_1"},
    };
    for (const auto& c : cases) {
        // The table has no case names, so the trace prints the inputs of a failing row.
        SCOPED_TRACE(testing::Message() << c.name << " " << c.serial << " " << c.interfaceName << " "
                                        << c.qualifyByName << c.qualifyByInterface);
        EXPECT_EQ(buildServerKey(c.name, c.serial, c.interfaceName, c.qualifyByName, c.qualifyByInterface),
                  c.expected);
    }
}

// ".." collapses to one "_" scanning from the left, so "..." gives "_." and "/../" gives three
// underscores. Tab, newline, carriage return and the characters 1 and 0x7f each become "_", while
// dots, colons, spaces, "%" and non-ASCII letters pass unchanged.
TEST(ServerKeyTest, SanitizerKeepsOrdinaryNamesAndDefusesPathCharacters)
{
    const std::pair<wxString, wxString> cases[] = {
        {"hub-one", "hub-one"},
        {"Hub One 2", "Hub One 2"},
        {"hub.example.com", "hub.example.com"},
        {"fe80::1%eth0", "fe80::1%eth0"},
        {wxString::FromUTF8("K\xc3\xbc" "che"), wxString::FromUTF8("K\xc3\xbc" "che")},
        {"", ""},
        {"a/b", "a_b"},
        {"a\\b", "a_b"},
        {"..", "_"},
        {"a..b", "a_b"},
        {"...", "_."},
        {"/../", "___"},
        {"tab\there", "tab_here"},
        {"line\nbreak\r", "line_break_"},
        {wxString("nul") + wxUniChar(1) + wxUniChar(0x7f), "nul__"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text.utf8_string());
        EXPECT_EQ(sanitizeServerKeyPart(text), expected);
    }
}

class ToggleConfigFlagTest : public testing::Test {
protected:
    testsupport::TempDir scratch;
    // Declared after scratch, so the temporary directory exists before its path is copied here.
    const std::filesystem::path directory = scratch.path;
    wxLogNull quiet;
};

TEST_F(ToggleConfigFlagTest, OneBecomesZeroAndEverythingElseOne)
{
    const wxString file = wxString::FromUTF8((directory / "client.ini").string());
    {
        // The first application goes out of scope at the end of this block, before the same file
        // is opened again below.
        FileApplication application(file);
        const std::pair<const char*, const char*> stored[] = {
            {"/AutoShare/One", "1"}, {"/AutoShare/Zero", "0"}, {"/AutoShare/Yes", "yes"}, {"/AutoShare/Empty", ""}};
        for (const auto& [key, value] : stored)
            ASSERT_TRUE(application.configWriteString(key, value));

        // Only "1" is on.
        for (const auto& [key, value] : stored)
            EXPECT_EQ(flagIsOn(application, key), wxString(value) == "1") << key;
        EXPECT_FALSE(flagIsOn(application, "/AutoShare/Absent"));

        // toggleConfigFlag returns the new state. An absent key, "0", "yes" and an empty value all
        // count as off and become on, and "1" becomes off. The second toggle of One turns it back
        // on.
        EXPECT_TRUE(toggleConfigFlag(application, "/AutoShare/Absent"));
        EXPECT_FALSE(toggleConfigFlag(application, "/AutoShare/One"));
        EXPECT_TRUE(toggleConfigFlag(application, "/AutoShare/Zero"));
        EXPECT_TRUE(toggleConfigFlag(application, "/AutoShare/Yes"));
        EXPECT_TRUE(toggleConfigFlag(application, "/AutoShare/Empty"));
        EXPECT_TRUE(toggleConfigFlag(application, "/AutoShare/One"));
    }

    // The new values are in the file.
    FileApplication reopened(file);
    // One was toggled twice, so it reads "1" again, like the keys that started off.
    EXPECT_EQ(reopened.configReadString("/AutoShare/Absent", ""), "1");
    EXPECT_EQ(reopened.configReadString("/AutoShare/One", ""), "1");
    EXPECT_EQ(reopened.configReadString("/AutoShare/Zero", ""), "1");
    EXPECT_EQ(reopened.configReadString("/AutoShare/Yes", ""), "1");
}

TEST_F(ToggleConfigFlagTest, KeyBuiltFromHostileServerNameStaysInItsGroup)
{
    const wxString file = wxString::FromUTF8((directory / "client.ini").string());
    FileApplication application(file);
    // With the name chosen and no interface, the key becomes "/AutoShare/__General_AdminMode", so
    // the toggle writes under AutoShare and /General/AdminMode stays absent.
    const wxString key = "/AutoShare/" + buildServerKey("../General/AdminMode", "", "", true, false);
    EXPECT_TRUE(toggleConfigFlag(application, key));
    wxString adminMode;
    EXPECT_FALSE(application.configLookupString("/General/AdminMode", adminMode));
    EXPECT_EQ(application.configReadString("/AutoShare/__General_AdminMode", ""), "1");
}

} // namespace
