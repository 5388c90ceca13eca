/*
 * Checks the settings table, an X-macro listing each configuration key with its row type and
 * default. The first test expands the table into a map from path to default and compares it whole.
 * The format tests expand rows into keys through settingKey. The last test reads and writes values
 * through a MemoryApplication by their typed row objects.
 */
#include "app/Settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/MemoryApplication.h"

namespace {

using testsupport::MemoryApplication;

// Each row's default as its readers see it in the file: booleans as "1" and "0", numbers in
// decimal, texts as they are, and no default for keys that are absent until written.
std::string defaultText(const settings::BoolSetting& setting) { return setting.defaultValue ? "1" : "0"; }
std::string defaultText(const settings::IntSetting& setting) { return std::to_string(setting.defaultValue); }
std::string defaultText(const settings::LongSetting& setting) { return std::to_string(setting.defaultValue); }
std::string defaultText(const settings::TextSetting& setting) { return setting.defaultValue; }
// Flag and format rows have no stored default, and group rows name a whole group, so they get
// markers instead of a value.
std::string defaultText(const settings::FlagSetting&) { return "(absent)"; }
std::string defaultText(const settings::FormatSetting&) { return "(absent)"; }
std::string defaultText(const settings::GroupSetting&) { return "(group)"; }

// Each row becomes one map entry. When emplace's second is false, the path was already seen, which
// fails the test and keeps the first row's default.
std::map<std::string, std::string> tableRows()
{
    std::map<std::string, std::string> rows;
// Only name and path are used: the default comes from the row object through the defaultText
// overload for its type, not from the macro's value argument.
#define QN_SETTING_TEXT(name, path, form, value) \
    EXPECT_TRUE(rows.emplace(path, defaultText(settings::name)).second) << "key twice: " << path;
    QN_SETTINGS_TABLE(QN_SETTING_TEXT)
#undef QN_SETTING_TEXT
    return rows;
}

// The keys of the configuration file and the defaults their readers use. The client-hook keys
// are formats whose first field is the hook point; they are checked by the next test.
TEST(SettingsTableTest, RowsAreTheFileKeysWithTheirReadersDefaults)
{
    const std::map<std::string, std::string> expected = {
        {"/General/AutoFind", "1"},
        {"/General/AutoFindMulticastResponse", "0"},
        {"/General/BonjourLookupTimeout", "4"},
        {"/General/AutoRefreshLookupPeriod", "30"},
        {"/General/ReverseLookup", "0"},
        {"/General/SSLReverseLookup", "0"},
        {"/General/ReverseLookupPort", "7573"},
        {"/General/SSLReverseLookupPort", "7572"},
        {"/General/SSLPort", "7574"},
        {"/General/SSLCAFile", ""},
        {"/General/SSLClientCert", ""},
        {"/General/ClientId", ""},
        {"/General/Language", "EN-US"},
        {"/General/AdminMode", "1"},
        {"/General/RDPMode", "0"},
        {"/General/QualifyByName", "0"},
        {"/General/QualifyByInterface", "0"},
        {"/General/QualifyNicknameByAddress", "0"},
        {"/General/QualifyNicknameBySerial", "1"},
        {"/General/AutoUseDelaySec", "0"},
        {"/General/RetryAutoUseDelaySec", "2"},
        {"/General/PresavedPasswords", ""},
        {"/General/PresavedPasswordEntries", ""},
        {"/Settings/ManualHubs", ""},
        {"/Transport/CompressionLimit", "384"},
        {"/Transport/PingInterval", "3"},
        {"/Transport/PingTimeout", "10"},
        {"/Transport/TuvoriHostname", "rendezvous.invalid"},
        {"/Transport/TuvoriPort", "443"},
        {"/Transport/TuvoriId", ""},
        {"/Transport/TuvoriPin", ""},
        {"/AutoShare/All", "(absent)"},
        {"/AutoShare/%s", "(absent)"},
        {"/AutoShare/%s.%d.%d.%u", "(absent)"},
        {"/AutoShare/%s.%d.%d", "(absent)"},
        {"/AutoShare/%s.%u", "(absent)"},
        {"/AutoShare", "(group)"},
        {"/Events/%s.%04x.%04x.%u.%s", "(absent)"},
        {"/Events/%s.%04x.%04x", "(absent)"},
        {"/Events/%s.%s", "(absent)"},
        {"/Events", "(group)"},
    };
    // Map equality fails on a missing row, an extra row or a changed default, whatever the order.
    EXPECT_EQ(tableRows(), expected);
}

// Every hook point yields four keys: vendor and product as four lower-case hex digits, the address
// in decimal, and the server text as given.
TEST(SettingsTableTest, ClientHookFormatsGiveEachPointsKeys)
{
    const char* points[] = {"onClientBeforeBind", "onClientAfterBind", "onClientBeforeUnbind", "onClientAfterUnbind"};
    // %04x keeps the leading zero, so 0x0a5c is written as "0a5c".
    const unsigned vendor = 0x0a5c;
    const unsigned product = 0x21e8;
    const unsigned address = 7;
    const wxString server = "hub|eth0";
    for (const char* point : points) {
        const wxString prefix = wxString("/Events/") + point;
        EXPECT_EQ(settingKey(settings::clientHookDeviceOnPort, point, vendor, product, address, server),
                  prefix + ".0a5c.21e8.7.hub|eth0");
        EXPECT_EQ(settingKey(settings::clientHookDevice, point, vendor, product), prefix + ".0a5c.21e8");
        EXPECT_EQ(settingKey(settings::clientHookServer, point, server), prefix + ".hub|eth0");
    }
    // The group row takes only the hook point and names the group below /Events.
    EXPECT_EQ(settingKey(settings::clientHookGroup, "onClientAfterBind"), "/Events/onClientAfterBind");
}

// A server part is data, even when it holds a "%".
TEST(SettingsTableTest, AutoUseFormatsPutProductBeforeVendor)
{
    // The ids are written in decimal, 0x5678 as 22136 and 0x1234 as 4660, and the "%d" inside
    // "S%d" comes out literally.
    EXPECT_EQ(settingKey(settings::autoShareDeviceOnPort, wxString("S%d"), 0x5678, 0x1234, 3u), "/AutoShare/S%d.22136.4660.3");
    EXPECT_EQ(settingKey(settings::autoShareDevice, wxString("S1"), 0x5678, 0x1234), "/AutoShare/S1.22136.4660");
    EXPECT_EQ(settingKey(settings::autoSharePort, wxString("S1"), 3u), "/AutoShare/S1.3");
    EXPECT_EQ(settingKey(settings::autoShareServer, wxString("S1")), "/AutoShare/S1");
}

TEST(SettingsTableTest, ApplicationReadsAndWritesByRow)
{
    MemoryApplication application;
    // With nothing stored, each read returns the row's default from the table: true, 10, 7573 and
    // "EN-US".
    EXPECT_TRUE(application.readSetting(settings::qualifyNicknameBySerial));
    EXPECT_EQ(application.readSetting(settings::pingTimeout), 10);
    EXPECT_EQ(application.readSetting(settings::reverseLookupPort), 7573);
    EXPECT_EQ(application.readSetting(settings::language), "EN-US");
    // The table default of autoFind is "1", so this false comes from the default passed to
    // readSetting.
    EXPECT_FALSE(application.readSetting(settings::autoFind, false));

    application.values["/Transport/PingTimeout"] = "25";
    application.values["/General/ReverseLookupPort"] = "9000";
    // Stored texts are parsed into numbers.
    EXPECT_EQ(application.readSetting(settings::pingTimeout), 25);
    EXPECT_EQ(application.readSetting(settings::reverseLookupPort), 9000);

    EXPECT_TRUE(application.writeSetting(settings::autoFind, true));
    // A boolean is stored as "1".
    EXPECT_EQ(application.valueOf("/General/AutoFind"), "1");
    EXPECT_TRUE(application.readSetting(settings::autoFind, false));

    wxString value = "unchanged";
    // An absent key makes lookupSetting return false and leave its output untouched.
    EXPECT_FALSE(application.lookupSetting(settings::presavedPasswords, value));
    EXPECT_EQ(value, "unchanged");
    EXPECT_TRUE(application.writeSetting(settings::presavedPasswords, "k,p"));
    EXPECT_TRUE(application.lookupSetting(settings::presavedPasswords, value));
    EXPECT_EQ(value, "k,p");
}

} // namespace
