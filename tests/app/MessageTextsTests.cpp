// Look-ups in a language table, over a small table of the tests' own and over the table
// compiled into the client.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/MessageTexts.h"

namespace {

// The table holds three sections, each opened by a language code line that follows an empty line
// or starts the text, then key, tabs, "=" and text lines. It packs in the edge cases the rows
// below pin: keys and texts with surrounding blanks, a key with a space, a text holding "=", line
// breaks stored as a backslash and "n", a French text left empty, a line without "=" inside FR-FR,
// a German line with no tab and a last line with no newline.
const char* const kFixtureTable =
    "EN-US\n"
    "GREETING\t\t=Hello\n"
    "ONLY_ENGLISH\t=Only in English\n"
    "EMPTY_ELSEWHERE\t=English fallback\n"
    "  SPACED_KEY \t=  Spaced text \t\n"
    "TWO WORDS\t=Two words\n"
    "BREAKS\t=one\\ntwo\\n\\nthree\n"
    "EQUALS\t=a=b\n"
    "\n"
    "FR-FR\n"
    "GREETING\t=Bonjour\n"
    "EMPTY_ELSEWHERE\t=\n"
    "stray line\n"
    "AFTER_STRAY\t=never reached\n"
    "\n"
    "DE-DE\n"
    "GREETING=Hallo\n"
    "ONLY_GERMAN\t=Nur deutsch";

// One row of the table look-up test, where both functions get the same table, key and language.
// found is what the named section alone gives, and is empty when the key is absent there or its
// text is empty. translated adds the fallbacks: first the EN-US text, then the key itself.
struct LookUp {
    const char* language;
    const char* key;
    const char* found;      // findTranslationIn
    const char* translated; // translateIn
};

// The rows trace each rule. FR-FR / EMPTY_ELSEWHERE finds an empty French text, so found is empty
// and translateIn goes on to "English fallback". FR-FR / NO_SUCH_KEY is in no section, so it comes
// back as the key.
const LookUp kFixtureLookUps[] = {
    {"FR-FR", "GREETING", "Bonjour", "Bonjour"},
    {"DE-DE", "GREETING", "Hallo", "Hallo"}, // no tabs, last line without "\n"
    {"DE-DE", "ONLY_GERMAN", "Nur deutsch", "Nur deutsch"},
    {"FR-FR", "ONLY_ENGLISH", "", "Only in English"},
    {"fr-fr", "GREETING", "", "Hello"}, // no such section: English
    {"FR", "GREETING", "", "Hello"},    // sections open on the whole line only
    {"", "GREETING", "", "Hello"},
    {"FR-FR", "NO_SUCH_KEY", "", "NO_SUCH_KEY"},
    {"FR-FR", "EMPTY_ELSEWHERE", "", "English fallback"},
    {"FR-FR", "ONLY_GERMAN", "", "ONLY_GERMAN"}, // the section ends at its empty line
    {"FR-FR", "AFTER_STRAY", "", "AFTER_STRAY"}, // a line without "=" ends the section
    {"EN-US", "SPACED_KEY", "Spaced text", "Spaced text"},
    {"EN-US", "TWO WORDS", "Two words", "Two words"},
    {"EN-US", "TWOWORDS", "", "TWOWORDS"},
    {"EN-US", "TWO", "", "TWO"},
    {"EN-US", "greeting", "", "greeting"},
    {"EN-US", "BREAKS", "one\ntwo\n\nthree", "one\ntwo\n\nthree"},
    {"EN-US", "EQUALS", "a=b", "a=b"},
};

// The embedded table read independently of the code under test.
struct Section {
    // The whole first line of the section, taken as its language code without trimming.
    std::string code;
    std::vector<std::pair<std::string, std::string>> texts; // key and stored text
};

// Reads the table through getResource and converts it to UTF-8 bytes. An unknown resource name
// gives an empty text, as the last test shows, so callers see an empty string rather than a
// failure.
std::string embeddedTable()
{
    return std::string(getResource("language.txt").utf8_str());
}

// Splits a table into sections by the layout the fixture relies on, without going through the code
// under test. An empty line ends a section, the next non-empty line becomes the next code, and
// every other line becomes one entry. Texts stay raw, with escapes unexpanded and leading spaces
// kept, so the tests check exactly what is stored.
std::vector<Section> sectionsOf(const std::string& table)
{
    std::vector<Section> sections;
    std::istringstream in(table);
    // Starts true, so the first non-empty line is always taken as a code and sections.back() below
    // always has a section to add to.
    bool startSection = true;
    for (std::string line; std::getline(in, line);) {
        // A run of empty lines only keeps the flag set and opens no empty section; the format test
        // rejects such runs separately.
        if (line.empty()) {
            startSection = true;
            continue;
        }
        if (startSection) {
            sections.push_back({line, {}});
            startSection = false;
            continue;
        }
        // The key ends at the first "=", so a text may itself contain "=". A line without "="
        // becomes a key with an empty text, which the tests below then report as an empty text or
        // an unexpected key.
        const std::size_t equals = line.find('=');
        std::string key = line.substr(0, equals == std::string::npos ? line.size() : equals);
        // Only trailing tabs are stripped: "GREETING\t\t=Hello" gives the key "GREETING" and the
        // text "Hello". A key made only of tabs becomes empty, because npos + 1 wraps to 0.
        key.erase(key.find_last_not_of('\t') + 1);
        sections.back().texts.emplace_back(key, equals == std::string::npos ? "" : line.substr(equals + 1));
    }
    return sections;
}

// Console keys with their exact English texts, in the order they open the English section; the
// key-order test expects them before the front end's keys. The \n here are real line breaks, which
// is what translate must return for breaks stored escaped in the table.
const std::vector<std::pair<const char*, const char*>> kConsoleTexts = {
    {"LOGFILE_OPEN_ERROR_MSG", "The log file %s cannot be opened (%s)"},
    {"QUIT_WHILE_USING_MSG", "You are currently using USB devices.\n\nAre you sure you want to quit?"},
    {"INSTALL_SERVICE_BUSY_USING_MSG",
     "You must stop using all USB devices before installing the client as a service"},
    {"PLEASE_WAIT_SEARCHING_HUBS", "(Please wait, searching for servers...)"},
    {"GET_SSL_PASSWORD", "Enter the SSL certificate password:"},
    {"AUTO_USE_OFF", "(Auto-Use all is now off)"},
    {"AUTO_USE_OFF_FOR_DEVICE", "(Auto-Use now off for this device)"},
    {"AUTO_USE_OFF_FOR_DEVICE_PORT", "(Auto-Use now off for this device/port)"},
    {"AUTO_USE_OFF_FOR_HUB", "(Auto-Use now off for this server)"},
    {"AUTO_USE_OFF_FOR_PORT", "(Auto-Use now off for this port)"},
    {"ERROR_USING_DEVICE", "There was a error using this device.\n%s"},
    {"NOT_AUTHORIZED", "You are not authorized to access this device."},
    {"UNAUTHORIZED_AUTO_USE_HUB_DEVICE",
     "Note, you are auto-using server '%s' but you are not authorized to use attached device '%s'"},
};

// The front end's keys, in the order of the English section after the console's own.
const char* const kFrontEndKeys[] = {
    "AUTO_FIND_HUBS_MENU_ITEM",
    "SPECIFY_HUBS_MENU_ITEM",
    "AUTOUSE_ALL_DEVICES_MENU_ITEM",
    "START_MINIMIZED_MENU_ITEM",
    "ALWAYS_ON_TOP_MENU_ITEM",
    "SYSTEM_MESSAGES_MENU_ITEM",
    "INSTALL_SERVICE_TEXT",
    "UNINSTALL_SERVICE_TEXT",
    "DEBUG_MODE_MENU_ITEM",
    "SETTINGS_MENU_ITEM",
    "ABOUT_MENU_ITEM",
    "EXIT_MENU_ITEM",
    "SETTINGS_DIALOG_TITLE",
    "AUTO_USE_DEVICES_ON_HUB_MENU_ITEM",
    "USE_DEVICES_ON_HUB_MENU_ITEM",
    "SHOW_HUBS_MENU_ITEM",
    "RENAME_SERVER_MENU_ITEM",
    "REVERSE_CLIENTS_MENU_ITEM",
    "DEVICE_PROPERTIES_MENU_ITEM",
    "HUB_PROPERTIES_MENU_ITEM",
    "SERVER_PROPERTIES_MENU_ITEM",
    "USE_MENU_ITEM",
    "STOP_USING_MENU_ITEM",
    "DEVICE_IN_USE_MENU_ITEM",
    "DISCONNECT_USER_MENU_ITEM",
    "AUTO_USE_DEVICE_MENU_ITEM",
    "AUTO_USE_PORT_MENU_ITEM",
    "AUTO_USE_DEVICE_PORT_MENU_ITEM",
    "RENAME_DEVICE_MENU_ITEM",
    "IGNORE_DEVICE_MENU_ITEM",
    "CUSTOM_EVENT_HANDLER_MENU_ITEM",
    "HOTKEYS_EVENT_HANDLER_MENU_ITEM",
    "ABOUT_DIALOG_TITLE",
    "CLOSE_BUTTON_LABEL",
    "STATISTICS_BUTTON_LABEL",
    "SPECIFY_HUBS_DIALOG_TITLE",
    "HUBS_TAB_TITLE",
    "HOTKEYS_DIALOG_TITLE",
    "ADD_BUTTON_LABEL",
    "REMOVE_BUTTON_LABEL",
    "SPECIFY_HUBS_ADVANCED_TAB_LABEL",
    "SPECIFY_HUBS_ENABLE_REVERSE_LABEL",
    "SPECIFY_HUBS_ENABLE_SSL_REVERSE_LABEL",
    "SPECIFY_REVERSE_CLIENTS_DIALOG_TITLE",
    "SYSTEM_MESSAGES_DIALOG_TITLE",
    "CLEAR_SYSTEM_MESSAGES_BUTTON_LABEL",
    "COPY_TO_CLIPBOARD_BUTTON_LABEL",
    "OK_BUTTON_LABEL",
    "CANCEL_BUTTON_LABEL",
    "REMEMBER_LABEL",
    "DEVICE_PROPERTIES_DIALOG_TITLE",
    "DEVICE_PROPERTIES_NAME_LABEL",
    "DEVICE_PROPERTIES_VENDOR_LABEL",
    "DEVICE_PROPERTIES_PRODUCT_LABEL",
    "DEVICE_PROPERTIES_VENDOR_ID_LABEL",
    "DEVICE_PROPERTIES_PRODUCT_ID_LABEL",
    "DEVICE_PROPERTIES_SERIAL_LABEL",
    "DEVICE_PROPERTIES_ADDRESS_LABEL",
    "SERVER_PROPERTIES_DIALOG_TITLE",
    "SERVER_PROPERTIES_NAME_LABEL",
    "SERVER_PROPERTIES_VERSION_LABEL",
    "SERVER_PROPERTIES_ADDRESS_LABEL",
    "SERVER_PROPERTIES_CONNECTED_FOR_LABEL",
    "SERVER_PROPERTIES_CONNECTION_ID_LABEL",
    "SERVER_PROPERTIES_SERIAL_NUMBER_LABEL",
    "SERVER_PROPERTIES_SERVER_NET_INT_LABEL",
    "SERVER_PROPERTIES_STATE_LABEL",
    "SERVER_PROPERTIES_TUVORI_LABEL",
    "IGNORE_DEVICE_QUESTION",
    "SERIAL_QUALIFY_IGNORE_DEVICE_QUESTION",
    "LOG_REDIRECTED_MSG",
    "TREE_ROOT_LABEL",
    "STOP_USING_BEFORE_IGNORE_MSG",
    "CHECKING_FOR_UPDATES_MSG",
    "CLIENT_UPDATE_AVAILABLE",
    "YOU_HAVE_LATEST_CLIENT_MSG",
    "ERROR_CHECKING_FOR_UPDATE",
    "PLEASE_ENTER_NICKNAME_FOR_DEVICE",
    "NICKNAME_COMMA_ERROR",
    "RENAME_SERVER_MSG",
    "YOU_ARE_USING_THIS_DEVICE",
    "DEVICE_INUSE_ELSEWHERE",
    "NO_ONE_IS_USING_THIS_DEVICE",
    "ENTER_PASSWORD",
    "CONNECTING_HUB",
    "FAILED_TO_OPEN_CLIPBOARD",
    "GET_HUB_TO_ADD",
    "PLEASE_SELECT_BEFORE_DELETE",
    "SHOW_MENU_ITEM",
    "HOTKEY_TO_USE",
    "HOTKEY_TO_STOP_USING",
    "BROWSE_FOR_FILE",
    "AUTOFIND_BONJOUR_INSTALL_QUESTION",
    "SERVICE_INSTALL_SUCCESS",
    "SUCCESS_REMOVE_SERVICE",
    "RENAME_LINK",
    "LATENCY_LINK",
    "ENABLE_LINK",
    "DISABLE_LINK",
    "LATENCY_GRAPH_TITLE",
    "LATENCY_NOW",
    "LATENCY_NSEC_AGO",
    "SECS_LABEL",
    "SAVE_BUTTON_LABEL",
    "RESTORE_DEFAULT_SETTINGS",
    "TUVORI_IS_DISABLED",
    "TUVORI_UNAVAILABLE_FROM_SERVER",
    "CLIENT_CERTIFICATE_FILE",
    "CERTIFICATE_AUTHORITY_FILE",
    "AUTOUSE_TAB_HEADING",
    "QUALIFY_AUTOUSE_BY_SERVER_NAME",
    "QUALIFY_AUTOUSE_BY_NETWORK_INTERFACE",
    "AUTOUSE_DELAY",
    "AUTOUSE_RETRY_DELAY",
    "PING_TAB_HEADING",
    "SERVER_PING_PERIOD",
    "SERVER_PING_TIMEOUT",
    "TRANSPORT_TAB_HEADING",
    "COMPRESSION_THRESHOLD",
    "BYTES_LABEL",
    "LOOKUP_TAB_HEADING",
    "LOOK_FOR_SERVERS_EVERY",
    "LISTEN_FOR_SERVERS_FOR",
    "WAIT_FOR_RESOLUTION_FOR",
    "DEFAULTS_TAB_HEADING",
    "OR_AN_TUVORI_ADDRESS",
    "AUTOFIND_UNAVAILABLE_MESSAGE",
    "HOTKEYS_NONE",
    "ASK_FOR_REVERSE_CLIENT",
    "SELECT_FROM_LIST_BEFORE_DELETE_ERROR_MSG",
    "IGNORE_ALL_BUTTON_LABEL",
    "IGNORE_JUST_THIS_BUTTON_LABEL",
    "IN_USE_BY_AT",
    "IN_USE_BY_YOU",
    "IN_USE_ELSEWHERE",
    "LANGUAGE_TAB_HEADING",
    "LANGUAGE_SIZER_HEADING",
    "CLEAR_SETTINGS_TO_DEFAULTS_QUESTION",
    "SAVE_SETTINGS_RESTART_QUESTION",
    "IGNORED_DEVICES_LABEL",
    "MANAGE_IGNORED_DEVICES_LINK_LABEL",
    "MANAGE_IGNORES_DIALOG_TITLE",
    "MANAGE_IGNORES_COLUMN_HEADINGS",
    "UNIGNORE_BUTTON_LABEL",
    "KICK_DEVICE_USER_QUESTION",
    "USERNAME_LABEL",
    "PASSWORD_LABEL",
    "INSUFFICIENT_PERMISSIONS_MSG",
    "SSL_PORT_LABEL",
    "YES_BUTTON_LABEL",
    "NO_BUTTON_LABEL",
    "YES_NEVER_PROMPT_BUTTON_LABEL",
    "LOG_TO_FILE_LABEL",
    "LOGGING_DATA_TO",
    "INSTALL_SERVICE_FROM_NETWORK_DRIVE_ERROR",
    "SHOW_MACOS_DOCK_ICON_MENU_ITEM",
    "ENGLISH_LANGUAGE",
    "CHINESE_LANGUAGE",
    "FRENCH_LANGUAGE",
    "RUSSIAN_LANGUAGE",
    "GERMAN_LANGUAGE",
    "ITALIAN_LANGUAGE",
    "SPANISH_LANGUAGE",
    "JAPANESE_LANGUAGE",
    "KOREAN_LANGUAGE",
    "BULGARIAN_LANGUAGE",
    "THIS_DEVICE_PASSWORD_CLEARED",
    "ALL_DEVICE_PASSWORD_CLEARED",
    "PLEASE_ENTER_CUSTOM_EVENT",
    "KVMIP_UNAVAILABLE_WHEN_SERVICE",
    "PORT_TEXT",
    "USB_PORT_TEXT",
    "ATTACH_TO_ALT_HOST_TEXT",
    "POWER_CYCLE_TEXT",
    "POWER_OFF_TEXT",
    "POWER_ON_TEXT",
    "HUB_CONTROL_TEXT",
    "RDPMODE_HEADING",
    "RDPMODE_SWITCH_NORMAL",
    "RDPMODE_SWITCH_RDP",
    "RDPMODE_MODE_LABEL",
    "SENDTO_RDP_SESSION",
    "SESSIONS_ACTIVE_LISTED",
    "REBOOT_HUB_TEXT",
    "CONFIGURE_BUTTON_LABEL",
    "ENTER_ADMIN_PASSWORD",
    "STELVANE_CONFIG_FOR",
    "STELVANE_PASSWORD_INCORRECT",
};

// The printf conversions of a text, in order ("%s", "%i", "%%"...).
std::vector<std::string> formatSpecifiers(const std::string& text)
{
    std::vector<std::string> found;
    // Each match starts at a "%", skips flag, width and precision characters, and takes one more
    // character as the conversion. "%5.2f" gives "%5.2f" and "%%" gives "%%", so the second "%" is
    // not read again as the start of a new conversion.
    for (std::size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at)) {
        std::size_t end = at + 1;
        while (end < text.size() && std::strchr("-+ #0123456789.", text[end]) != nullptr)
            ++end;
        // std::min stops a "%" at the very end of the text from running past it. The piece is then
        // just "%", and the next search from text.size() finds nothing.
        end = std::min(end + 1, text.size());
        found.push_back(text.substr(at, end - at));
        at = end;
    }
    return found;
}

// Key of capitals, digits and "_", one or more tabs, "=", text.
bool isTextLine(const std::string& line)
{
    // keyEnd is 0 when the first character is not a capital, digit or "_", and npos when the line
    // holds only key characters; both cases are rejected. For "GREETING\t\t=Hello", keyEnd is 8
    // and tabsEnd is 10, which holds "=". "GREETING=Hallo" fails for lack of a tab, and "TWO
    // WORDS\t=x" fails at the space.
    const std::size_t keyEnd = line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_");
    if (keyEnd == 0 || keyEnd == std::string::npos || line[keyEnd] != '\t')
        return false;
    const std::size_t tabsEnd = line.find_first_not_of('\t', keyEnd);
    return tabsEnd != std::string::npos && line[tabsEnd] == '=';
}

// Restores the language start-up chose when a test ends.
class LanguageGuard {
public:
    // Saves currentLanguage() on construction and sets it back on destruction, so a language
    // chosen in one test does not carry into later tests.
    LanguageGuard() : saved(currentLanguage()) {}
    ~LanguageGuard() { setCurrentLanguage(saved); }

private:
    wxString saved;
};

} // namespace

// Runs every fixture row against both functions; SCOPED_TRACE names the language and key in any
// failure.
TEST(TranslationLookUpTest, FollowsSectionsKeysAndFallbacksOfTheTable)
{
    const wxString table = wxString::FromUTF8(kFixtureTable);
    for (const LookUp& c : kFixtureLookUps) {
        SCOPED_TRACE(std::string(c.language) + " / " + c.key);
        EXPECT_EQ(findTranslationIn(table, c.key, c.language), wxString::FromUTF8(c.found));
        EXPECT_EQ(translateIn(table, c.key, c.language), wxString::FromUTF8(c.translated));
    }
    // An empty table has no sections, so findTranslationIn finds nothing and translateIn ends at
    // its last fallback, the key.
    EXPECT_EQ(findTranslationIn("", "GREETING", "EN-US"), "");
    EXPECT_EQ(translateIn("", "GREETING", "EN-US"), "GREETING");
}

TEST(MessageTextsTest, ConsoleKeysGiveTheirEnglishTexts)
{
    LanguageGuard guard;
    // Codes are matched case-sensitively against the whole line. So the empty code and "en-us"
    // match no section, and all three reach the English texts, two of them through the fallback.
    for (const char* language : {"", "EN-US", "en-us"}) {
        setCurrentLanguage(language);
        for (const auto& [key, text] : kConsoleTexts)
            EXPECT_EQ(translate(key), wxString::FromUTF8(text)) << "'" << language << "' / " << key;
    }
    // loadTranslations with "EN-US" reads the English section directly, whatever the current
    // language is.
    for (const auto& [key, text] : kConsoleTexts)
        EXPECT_EQ(loadTranslations(key, "EN-US"), wxString::FromUTF8(text)) << key;
    // The English text of this key holds two line breaks. Exactly two here shows that escaped
    // breaks in the embedded table are turned into newline characters.
    EXPECT_EQ(translate("QUIT_WHILE_USING_MSG").Freq('\n'), 2);
}

TEST(MessageTextsTest, CurrentLanguageChoosesItsSectionAndFallsBackToEnglish)
{
    LanguageGuard guard;
    setCurrentLanguage("FR-FR");
    EXPECT_EQ(currentLanguage(), "FR-FR");
    EXPECT_EQ(translate("CLOSE_BUTTON_LABEL"), "Fermer");
    // The French text must also hold two line breaks, so escapes are expanded in every section,
    // not only in English.
    EXPECT_EQ(translate("QUIT_WHILE_USING_MSG").Freq('\n'), 2);
    // Expected in English: with no usable French text, the look-up falls back to the English
    // section.
    EXPECT_EQ(translate("AUTO_USE_OFF"), "(Auto-Use all is now off)");
    EXPECT_EQ(translate("NO_SUCH_KEY_ANYWHERE"), "NO_SUCH_KEY_ANYWHERE");
    setCurrentLanguage("de-de"); // as a configuration file might spell it
    EXPECT_EQ(translate("CLOSE_BUTTON_LABEL"), "Close");
    setCurrentLanguage("DE-DE");
    // FromUTF8 decodes the source's bytes for "ß" no matter which locale a narrow literal would be
    // read in.
    EXPECT_EQ(translate("CLOSE_BUTTON_LABEL"), wxString::FromUTF8("Schließen"));
}

TEST(EmbeddedLanguageTableTest, HasTheLanguagesInTheirOrderInTheTableFormat)
{
    const std::string table = embeddedTable();
    ASSERT_FALSE(table.empty()) << "missing, or not valid UTF-8";
    const std::vector<Section> sections = sectionsOf(table);
    std::vector<std::string> codes;
    for (const Section& section : sections)
        codes.push_back(section.code);
    // The codes in the order their sections appear in the table.
    EXPECT_EQ(codes, (std::vector<std::string>{"EN-US", "ZH-CN", "FR-FR", "RU-RU", "DE-DE", "IT-IT",
                                               "ES-AR", "JP-JP", "KO-KO", "BG-BG"}));

    // Each section needs at least one entry.
    for (const Section& section : sections)
        EXPECT_FALSE(section.texts.empty()) << section.code;
    std::istringstream in(table);
    bool previousEmpty = false;
    // Scans the raw lines again. Two empty lines in a row are rejected, and every line holding "="
    // must have the key, tabs, "=" layout, which excludes spaces in keys and keys without a tab.
    // Code lines carry no "=" and are skipped.
    for (std::string line; std::getline(in, line);) {
        EXPECT_FALSE(line.empty() && previousEmpty) << "two empty lines in a row";
        if (!line.empty() && line.find('=') != std::string::npos) {
            EXPECT_TRUE(isTextLine(line)) << line;
        }
        previousEmpty = line.empty();
    }
}

TEST(EmbeddedLanguageTableTest, EnglishHoldsEveryKeyInOrder)
{
    const std::vector<Section> sections = sectionsOf(embeddedTable());
    ASSERT_FALSE(sections.empty());
    std::vector<std::string> expected;
    for (const auto& entry : kConsoleTexts)
        expected.push_back(entry.first);
    for (const char* key : kFrontEndKeys)
        expected.push_back(key);

    std::vector<std::string> keys;
    // The English section comes first. Its keys must match the console keys followed by the front
    // end's, one to one and in order, and each needs a text. A stray line without "=" would show
    // here as an extra key with an empty text.
    for (const auto& [key, text] : sections[0].texts) {
        keys.push_back(key);
        EXPECT_FALSE(text.empty()) << key;
    }
    EXPECT_EQ(keys, expected);
}

TEST(EmbeddedLanguageTableTest, TranslationsUseKnownKeysAndTheEnglishFormatArguments)
{
    const std::vector<Section> sections = sectionsOf(embeddedTable());
    ASSERT_FALSE(sections.empty());
    // Every entry of every section, English included, is checked against the English text of its
    // key.
    for (const Section& section : sections) {
        for (const auto& [key, text] : section.texts) {
            SCOPED_TRACE(section.code + " / " + key);
            const wxString english = loadTranslations(key, "EN-US");
            // loadTranslations gives an empty text for a key the English section lacks; the ASSERT
            // stops the whole test at the first such key.
            ASSERT_FALSE(english.empty()) << "not an English key";
            EXPECT_FALSE(text.empty());
            // Conversions must match in kind, number and order, so the same printf arguments fit
            // the text in every language.
            EXPECT_EQ(formatSpecifiers(text), formatSpecifiers(std::string(english.utf8_str())));
        }
    }
}

TEST(EmbeddedResourcesTest, OnlyTheLanguageTableIsEmbedded)
{
    // The table must start with the English section's code line.
    EXPECT_TRUE(getResource("language.txt").StartsWith("EN-US\n"));
    // Names are compared exactly, so the upper-case spelling of the table's own name finds
    // nothing, and neither does the empty name.
    for (const char* name : {"UserInterface.xrc", "ServerAdmin_language.txt", "usb.png", "hub.svg", "",
                             "LANGUAGE.TXT"})
        EXPECT_TRUE(getResource(name).empty()) << name;
    // Pins the display name the client builds for itself.
    EXPECT_EQ(makeProductDisplayName(), "Quorlan Client");
}
