/*
 * Checks the plain-text answers of the client's IPC commands: the LIST heading, device tree and
 * settings footer, DEVICE INFO, SERVER INFO, HELP and MANUAL HUB LIST. Each test fills a
 * ControlTestHost with connections, devices and config values, then compares the text built from
 * that host with exact expected strings or searches it for single lines. Config keys such as
 * /AutoShare/..., /General/AutoFind and /Settings/ManualHubs are read through host.config.values,
 * so a value set between calls changes the next answer. Some host-name tests switch the character
 * locale, because how a name can be encoded decides the address form.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "app/ReceivedText.h"
#include "ipc/AnswerTexts.h"
#include "support/CharacterLocale.h"
#include "tests/ipc/ControlTestHost.h"

namespace {

// Fixed heading that opens every LIST answer, ahead of the device tree.
constexpr const char* kHeading =
    "Quorlan Client IPC, below are the available devices:\n"
    "(Value in brackets = address, * = Auto-Use)\n\n";

// Footer for a fresh host with no config keys. Auto-Find reads "on" here because, without a
// /General/AutoFind key, host.autoFind decides the line, and the later tests show it starts true.
constexpr const char* kDefaultFooter =
    "\nAuto-Find currently on\n"
    "Auto-Use All currently off\n"
    "Reverse Lookup currently off\n"
    "Reverse SSL Lookup currently off\n"
    "Quorlan Client not running as a service";

// The same clock as a connection's start time: seconds since 1970 in local time.
std::int64_t localNow()
{
    // Applying tm_gmtoff from localtime_r to the UTC seconds shifts them to local time; at UTC+2
    // this adds 7200.
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    return static_cast<std::int64_t>(now) + local.tm_gmtoff;
}

using testsupport::CharacterLocale;

// The fixture gives each test its own host, so devices, connections and config values never leak
// from one test into the next.
class AnswerTextsTest : public testing::Test {
protected:
    controltest::ControlTestHost host;

    // Writes straight into the config map the answers read. Setting a key again overwrites its
    // value.
    void setConfig(const wxString& key, const wxString& value) { host.config.values[key] = value; }

    // A device bound by another client that the server names.
    DeviceEvent& addForeignDevice(DeviceId id, const wxString& product, const wxString& clientId)
    {
        DeviceEvent& device = host.addDevice(id, product);
        device.state = 3;
        device.clientId = clientId;
        // The tests' own devices copy connectionUUID into this field. Filling it with 0xee instead
        // makes the device count as bound by another connection, which yields the "In-use by ..."
        // texts rather than "by you".
        device.boundConnectionUUID.fill(0xee);
        return device;
    }
};

// ---- LIST

TEST_F(AnswerTextsTest, ListWithoutServerHasHeadingEmptyTreeAndFooter)
{
    // With no connection added, the device tree is the empty string.
    EXPECT_EQ(getDeviceListText(host), "");
    // So LIST is exactly heading plus tree plus footer, with nothing between them.
    EXPECT_EQ(cmdList(host), wxString(kHeading) + kDefaultFooter);
}

TEST_F(AnswerTextsTest, ListFooterReportsCurrentSettingsAndServiceMode)
{
    // Values are given as "0", "1" and "true", so the footer accepts more than one spelling of on.
    setConfig("/General/AutoFind", "0");
    setConfig("/AutoShare/All", "1");
    setConfig("/General/ReverseLookup", "1");
    setConfig("/General/SSLReverseLookup", "true");
    host.service = true;
    EXPECT_EQ(cmdList(host), wxString(kHeading) +
                                 "\nAuto-Find currently off\n"
                                 "Auto-Use All currently on\n"
                                 "Reverse Lookup currently on\n"
                                 "Reverse SSL Lookup currently on\n"
                                 "Quorlan Client is running as a service");

    setConfig("/General/AutoFind", "1");
    host.autoFind = false;
    // A stored /General/AutoFind value wins over host.autoFind, even when they disagree.
    EXPECT_NE(cmdList(host).Find("Auto-Find currently on\n"), wxNOT_FOUND);
    host.config.values.erase("/General/AutoFind");
    EXPECT_NE(cmdList(host).Find("Auto-Find currently off\n"), wxNOT_FOUND) << "the start setting is the default";
}

TEST_F(AnswerTextsTest, DeviceTreeShowsEveryKindOfDeviceLine)
{
    host.addConnection(1, "Office Hub", "office");
    // Interface class 9 is the USB hub class. Such a device gets no line in the tree below, though
    // DEVICE INFO still answers for it.
    host.addDevice({1, 1}, "Root Hub").firstInterfaceClass = 9;
    host.addDevice({1, 114}, "Flash Drive");
    DeviceEvent& camera = host.addDevice({1, 115}, "Webcam C920");
    camera.nickname = "Front door";
    DeviceEvent& mine = host.addDevice({1, 116}, "Serial Adapter");
    mine.state = 3;
    mine.clientId = "me";
    mine.boundConnectionUUID = mine.connectionUUID;
    addForeignDevice({1, 117}, "Printer", "bob").hideClientInfo = true;
    addForeignDevice({1, 118}, "Scanner", "carol").boundConnectionIp = {10, 0, 0, 5};
    addForeignDevice({1, 119}, "Dongle", "dave").boundConnectionIp6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0,
                                                                     0,    0,    0,    0,    0, 0, 0, 7};
    // COM port names are keyed by device address. They appear in brackets ahead of the product
    // name on that device's line.
    host.records.at(1)->comPortNames[116] = "/dev/ttyACM0,/dev/ttyACM1";

    // Every line ends with a space before the newline, where an Auto-Use mark would go. A set
    // nickname replaces the product name. Hidden client info gives "someone", and an IPv6 address
    // is shown in compressed form.
    EXPECT_EQ(getDeviceListText(host),
              "Office Hub (office:7575) \n"
              "   --> Flash Drive (office.114) \n"
              "   --> Front door (office.115) \n"
              "   --> (/dev/ttyACM0,/dev/ttyACM1) Serial Adapter (office.116) (In-use by you)\n"
              "   --> Printer (office.117) (In-use by someone)\n"
              "   --> Scanner (office.118) (In-use by:carol at 10.0.0.5)\n"
              "   --> Dongle (office.119) (In-use by:dave at 2001:db8::7)\n");
}

// Whatever a server puts in its texts, each within its field, a device of the tree is one
// line of at most 1 KiB (a byte that is not UTF-8 takes three bytes, the most any byte can
// take), so the tree of a server with the most devices a connection keeps is bounded.
TEST_F(AnswerTextsTest, ADeviceLineIsBoundedWhateverItsServerSends)
{
    // Fills a field of the given byte length with 0xFF, which is never valid UTF-8, so every byte
    // takes its widest converted form.
    const auto worst = [](std::size_t field) { return receivedUtf8Text(std::string(field, '\xFF')); };
    host.addConnection(1, worst(128), worst(256));
    // Address 0xffffffff is the largest 32-bit address, giving the longest decimal text in the
    // line.
    DeviceEvent& device = addForeignDevice({1, 0xffffffff}, worst(64), worst(64));
    device.nickname = worst(64);
    device.boundConnectionIp6.fill(0xff);
    host.records.at(1)->comPortNames[0xffffffff] = "/dev/ttyACM0,/dev/ttyACM1";

    const wxString tree = getDeviceListText(host);
    // Dropping the first line removes the server line, leaving only the device line with its line
    // end.
    const wxString line = tree.AfterFirst('\n');
    // Exactly one newline shows that no server text could split the device line in two.
    EXPECT_EQ(line.Freq('\n'), 1) << line;
    EXPECT_LE(line.utf8_str().length(), 1024u) << line;
}

TEST_F(AnswerTextsTest, DeviceTreeListsEveryServer)
{
    host.addConnection(1, "Office Hub", "office");
    host.addDevice({1, 114}, "Flash Drive");
    // Port 7000 replaces the 7575 the other servers show, so the port in the server line comes
    // from the connection.
    host.addConnection(2, "Lab Hub", "lab").port = 7000;
    host.addDevice({2, 5}, "Scope");

    const wxString tree = getDeviceListText(host);
    EXPECT_NE(tree.Find("Office Hub (office:7575) \n   --> Flash Drive (office.114) \n"), wxNOT_FOUND) << tree;
    EXPECT_NE(tree.Find("Lab Hub (lab:7000) \n   --> Scope (lab.5) \n"), wxNOT_FOUND) << tree;
    // Equal length proves the tree holds only these two servers with one device each and nothing
    // more.
    EXPECT_EQ(tree.length(), wxString("Office Hub (office:7575) \n   --> Flash Drive (office.114) \n"
                                      "Lab Hub (lab:7000) \n   --> Scope (lab.5) \n")
                                 .length());
}

TEST_F(AnswerTextsTest, ServerWithoutHostNameShowsHostAndNumberAddresses)
{
    // An empty host name makes the server line fall back to the host field. Device addresses then
    // take the number form.
    host.addConnection(3, "Bare Hub", "").host = "192.168.7.9";
    host.addDevice({3, 114}, "Flash Drive");
    // 3 * 2^32 + 114
    EXPECT_EQ(getDeviceListText(host), "Bare Hub (192.168.7.9:7575) \n   --> Flash Drive (12884902002) \n");
    EXPECT_TRUE(deviceInfoText(host, {3, 114}).StartsWith("ADDRESS: 12884902002\n"));
}

TEST_F(AnswerTextsTest, AutoUseMarksFollowEveryAutoShareKey)
{
    // Each case sets at most one Auto-Use key. The last two fields say whether the device line and
    // the server line carry the "*" mark.
    const struct {
        const char* key;
        const char* value;
        bool deviceMarked;
        bool serverMarked;
    } cases[] = {
        {nullptr, nullptr, false, false},
        {"/AutoShare/All", "1", true, false},
        {"/AutoShare/Office Hub-SERIAL", "1", true, true},
        {"/AutoShare/Office Hub-SERIAL.4660.1027.114", "1", true, false},
        {"/AutoShare/Office Hub-SERIAL.4660.1027", "1", true, false},
        {"/AutoShare/Office Hub-SERIAL.114", "1", true, false},
        {"/AutoShare/Office Hub-SERIAL.114", "0", false, false},
        {"/AutoShare/Office Hub-SERIAL.115", "1", false, false},
        {"/AutoShare/Office Hub-SERIAL.4660.1027.115", "1", false, false},
    };
    for (const auto& c : cases) {
        // A fresh host per case keeps a key from one case from marking devices in the next.
        controltest::ControlTestHost fresh;
        fresh.addConnection(1, "Office Hub", "office");
        DeviceEvent& device = fresh.addDevice({1, 114}, "Flash Drive");
        // The keys below use 4660 before 1027, matching idProduct then idVendor as set here.
        device.idVendor = 1027;
        device.idProduct = 4660;
        if (c.key != nullptr)
            fresh.config.values[c.key] = c.value;
        // The server mark goes after the name. The device mark takes the place of the third
        // leading space, turning "   -->" into "  *-->".
        const wxString expected = wxString::Format("Office Hub (office:7575) %s\n  %s--> Flash Drive (office.114) \n",
                                                   c.serverMarked ? "*" : "", c.deviceMarked ? "*" : " ");
        EXPECT_EQ(getDeviceListText(fresh), expected) << (c.key ? c.key : "no key") << "=" << (c.value ? c.value : "");
    }
}

// ---- Device address host names

TEST_F(AnswerTextsTest, LongHostNameIsCutTo255Bytes)
{
    // 300 one-byte characters, so the cut to 255 bytes is visible in the ADDRESS line.
    const wxString longName(wxUniChar('a'), 300);
    host.addConnection(1, "Office Hub", longName);
    host.addDevice({1, 5}, "Flash Drive");
    EXPECT_EQ(deviceInfoText(host, {1, 5}).BeforeFirst('\n'), "ADDRESS: " + wxString(wxUniChar('a'), 255) + ".5");
}

TEST_F(AnswerTextsTest, HostNameTheLocaleCannotEncodeGivesNumberForm)
{
    // The "C" locale cannot encode ü, so the host name is dropped.
    CharacterLocale locale("C");
    ASSERT_TRUE(locale.ok);
    host.addConnection(1, "Office Hub", wxString::FromUTF8("b\xc3\xbcro"));
    host.addDevice({1, 5}, "Flash Drive");
    // The address then takes the number form, connection times 2^32 plus device: 1 * 4294967296 +
    // 5 = 4294967301.
    EXPECT_EQ(deviceInfoText(host, {1, 5}).BeforeFirst('\n'), "ADDRESS: 4294967301");
}

TEST_F(AnswerTextsTest, CutHostNameNeverEndsInsideACharacter)
{
    // Without a UTF-8 locale, the two-byte character cannot be built, so the test is skipped.
    CharacterLocale locale("C.UTF-8");
    if (!locale.ok)
        GTEST_SKIP() << "no C.UTF-8 locale";
    // 254 bytes, then a two-byte character that would straddle the limit.
    host.addConnection(1, "Office Hub", wxString(wxUniChar('a'), 254) + wxString::FromUTF8("\xc3\xbc"));
    host.addDevice({1, 5}, "Flash Drive");
    // 254 + 2 = 256 bytes is over the 255 limit. The whole ü is dropped instead of half of it,
    // leaving 254 bytes.
    EXPECT_EQ(deviceInfoText(host, {1, 5}).BeforeFirst('\n'), "ADDRESS: " + wxString(wxUniChar('a'), 254) + ".5");
}

// ---- DEVICE INFO

TEST_F(AnswerTextsTest, DeviceInfoOfAFreeDevice)
{
    host.addConnection(1, "Office Hub", "office");
    DeviceEvent& device = host.addDevice({1, 114}, "Flash Drive");
    device.vendor = "Acme";
    device.idVendor = 0x0403;
    device.idProduct = 0x6001;
    // Vendor and product IDs print as four zero-padded hex digits. A device with no clientId is in
    // use by no one.
    EXPECT_EQ(deviceInfoText(host, {1, 114}),
              "ADDRESS: office.114\n"
              "VENDOR: Acme\n"
              "VENDOR ID: 0x0403\n"
              "PRODUCT: Flash Drive\n"
              "PRODUCT ID: 0x6001\n"
              "IN USE BY: NO ONE\n");
}

TEST_F(AnswerTextsTest, DeviceInfoShowsSerialNicknameAndHubs)
{
    host.addConnection(1, "Office Hub", "office");
    DeviceEvent& hub = host.addDevice({1, 1}, "Root Hub");
    hub.firstInterfaceClass = 9;
    hub.idVendor = 0x1d6b;
    hub.idProduct = 2;
    DeviceEvent& camera = host.addDevice({1, 115}, "Webcam C920");
    camera.deviceSerial = "A1B2";
    camera.nickname = "Front door";
    // Zero-padding shows here: product ID 2 prints as 0x0002. The hub, hidden from the tree, still
    // gets a full answer.
    EXPECT_EQ(deviceInfoText(host, {1, 1}),
              "ADDRESS: office.1\nVENDOR: \nVENDOR ID: 0x1d6b\nPRODUCT: Root Hub\nPRODUCT ID: 0x0002\n"
              "IN USE BY: NO ONE\n");
    // SERIAL and NICKNAME lines appear only when those fields are set. An unset vendor gives
    // "VENDOR: " with nothing after it.
    EXPECT_EQ(deviceInfoText(host, {1, 115}),
              "ADDRESS: office.115\nVENDOR: \nVENDOR ID: 0x0000\nPRODUCT: Webcam C920\nPRODUCT ID: 0x0000\n"
              "SERIAL: A1B2\nNICKNAME: Front door\nIN USE BY: NO ONE\n");
}

TEST_F(AnswerTextsTest, DeviceInfoNamesWhoUsesTheDevice)
{
    host.addConnection(1, "Office Hub", "office");
    DeviceEvent& mine = host.addDevice({1, 10}, "Mine");
    mine.clientId = "me";
    mine.boundConnectionUUID = mine.connectionUUID;
    addForeignDevice({1, 11}, "Hidden", "bob").hideClientInfo = true;
    addForeignDevice({1, 12}, "Named", "carol").boundConnectionIp = {10, 0, 0, 5};
    DeviceEvent& withHost = addForeignDevice({1, 13}, "Host", "dave");
    withHost.boundConnectionIp6[15] = 1;
    withHost.boundClientHostname = "daves-laptop";

    const auto inUseBy = [&](std::uint32_t address) {
        const wxString text = deviceInfoText(host, {1, address});
        // Mid from the found position keeps everything from "IN USE BY: " to the end of the
        // answer.
        return text.Mid(text.Find("IN USE BY: "));
    };
    EXPECT_EQ(inUseBy(10), "IN USE BY: YOU\n");
    // The hidden-client answer ends without a newline, unlike the other three.
    EXPECT_EQ(inUseBy(11), "IN USE BY: SOMEONE");
    EXPECT_EQ(inUseBy(12), "IN USE BY: carol AT 10.0.0.5\n");
    // Setting only the last byte of the IPv6 address gives ::1. A bound client host name is added
    // in brackets after it.
    EXPECT_EQ(inUseBy(13), "IN USE BY: dave AT ::1 (daves-laptop)\n");
}

TEST_F(AnswerTextsTest, DeviceInfoOfUnknownConnectionOrDeviceIsEmpty)
{
    host.addConnection(1, "Office Hub", "office");
    host.addDevice({1, 114}, "Flash Drive");
    // An unknown connection (2) and an unknown address on a known connection (115) both give an
    // empty answer, not an error text.
    EXPECT_EQ(deviceInfoText(host, {2, 114}), "");
    EXPECT_EQ(deviceInfoText(host, {1, 115}), "");
}

// ---- SERVER INFO

TEST_F(AnswerTextsTest, ServerInfoOfALoggedInServerFoundIgnoringCase)
{
    ConnectionEvent& server = host.addConnection(7, "Office Hub", "office");
    server.serverMajor = 6;
    server.serverMinor = 1;
    server.serverRevision = 12;
    server.interfaceName = "eth0";
    // The peer address is shown in brackets after the host on the ADDRESS line.
    host.config.peerAddresses[7] = "127.0.0.1:7575";

    const wxString expected = "NAME: Office Hub\n"
                              "VERSION: 6.1.12\n"
                              "STATE: Logged in\n"
                              "ADDRESS: 127.0.0.1 (127.0.0.1:7575)\n"
                              "PORT: 7575\n"
                              "CONNECTED FOR: \n"
                              "CONNECTION ID: 7\n"
                              "INTERFACE: eth0\n"
                              "SERIAL NUMBER: \n"
                              "TUVORI: not available\n";
    EXPECT_EQ(cmdServerInfo(host, "Office Hub", PinDisplay::shown), expected);
    // The name is matched after trimming spaces, tabs and line ends, and without regard to case.
    EXPECT_EQ(cmdServerInfo(host, " \tOFFICE hub\r\n", PinDisplay::shown), expected);
    // Only the whole name matches. A prefix, a longer name or an empty name all give an empty
    // answer.
    EXPECT_EQ(cmdServerInfo(host, "Office", PinDisplay::shown), "");
    EXPECT_EQ(cmdServerInfo(host, "Office Hub 2", PinDisplay::shown), "");
    EXPECT_EQ(cmdServerInfo(host, "", PinDisplay::shown), "");
}

TEST_F(AnswerTextsTest, ServerInfoStateTexts)
{
    const struct {
        std::int32_t state;
        bool error;
        const char* text;
    } cases[] = {
        {1, false, "STATE: Connected\n"},     {1, true, "STATE: Connected (error)\n"},
        {4, false, "STATE: Connecting\n"},    {4, true, "STATE: Connecting (error)\n"},
        {3, false, "STATE: Logged in\n"},     {-2, true, "STATE: Logged in (error)\n"},
    };
    for (const auto& c : cases) {
        // Connection 1 is added again on every pass with the same name, so the lookup by name
        // finds this pass's state.
        ConnectionEvent& server = host.addConnection(1, "Office Hub", "office");
        server.state = c.state;
        server.error = c.error;
        EXPECT_NE(cmdServerInfo(host, "office hub", PinDisplay::shown).Find(c.text), wxNOT_FOUND) << c.text;
    }
}

TEST_F(AnswerTextsTest, ServerInfoOfAConnectedTlsServer)
{
    ConnectionEvent& server = host.addConnection(2, "Lab Hub", "lab");
    server.secure = true;
    server.state = 1;
    // Connected five seconds before the call. Either 5 or 6 seconds is accepted in case the clock
    // ticks over while the answer is built.
    server.connectedTime = localNow() - 5;
    host.config.peerAddresses[2] = "10.1.1.1:7575";
    host.config.peerCertificates[2] = "CN=lab.example";

    const wxString text = cmdServerInfo(host, "lab hub", PinDisplay::shown);
    // For a secure connection, the peer certificate text sits between the host and the peer
    // address.
    EXPECT_NE(text.Find("\nADDRESS: 127.0.0.1 (CN=lab.example) (10.1.1.1:7575)\n"), wxNOT_FOUND) << text;
    EXPECT_NE(text.Find("\nSERIAL NUMBER: Lab Hub-SERIAL\n"), wxNOT_FOUND) << text;
    const bool fiveOrSix = text.Find("\nCONNECTED FOR: 5 sec\n") != wxNOT_FOUND
                        || text.Find("\nCONNECTED FOR: 6 sec\n") != wxNOT_FOUND;
    EXPECT_TRUE(fiveOrSix) << text;
}

TEST_F(AnswerTextsTest, ServerInfoRendezvousLine)
{
    ConnectionEvent& server = host.addConnection(1, "Office Hub", "office");
    server.tuvoriAvailable = true;
    // A server with Tuvori available but not enabled says "not enabled". Here that line still ends
    // with a newline.
    EXPECT_TRUE(cmdServerInfo(host, "Office Hub", PinDisplay::shown).EndsWith("\nSERIAL NUMBER: \nTUVORI: not enabled\n"));

    server.tuvoriEnabled = true;
    server.tuvoriId[15] = 1;
    server.tuvoriPin = {0, 0, 0, 57};
    // Leading zero bytes are "1"s; 1 is "2" and 57 is "z".
    EXPECT_TRUE(cmdServerInfo(host, "Office Hub", PinDisplay::shown).EndsWith("\nTUVORI: 1111111111111112-111z"));
    // Without the pin the line names the server's identity alone, still without a line end.
    EXPECT_TRUE(cmdServerInfo(host, "Office Hub", PinDisplay::hidden).EndsWith("\nTUVORI: 1111111111111112"));
    // The hidden form must not leak the pin anywhere in the answer.
    EXPECT_EQ(cmdServerInfo(host, "Office Hub", PinDisplay::hidden).Find("111z"), wxNOT_FOUND);

    server.tuvoriAvailable = false;
    // Clearing availability overrides the enabled flag and the stored id.
    EXPECT_TRUE(cmdServerInfo(host, "Office Hub", PinDisplay::shown).EndsWith("\nTUVORI: not available\n"));
}

// ---- HELP

TEST_F(AnswerTextsTest, HelpTextWithEverySwitchOff)
{
    // With auto-find off and no config keys, every toggle entry reads "on".
    host.autoFind = false;
    EXPECT_EQ(cmdHelp(host),
              "\nQuorlan Client (v6.0.2) API commands (<> = required, [] = optional, | = OR):\n\n"
              "List devices:\n    \"LIST\"\n"
              "Get the detailed full client state as an XML Document:\n    GET CLIENT STATE\n"
              "Use a device:\n    \"USE,<address>[,password]\"\n"
              "Stop using a device:\n    \"STOP USING,<address>\"\n"
              "Stop using all devices on all clients:\n    \"STOP USING ALL[,<address>[:port] | <Tuvori address>]\"\n"
              "Stop using all devices just for this client:\n    \"STOP USING ALL LOCAL\"\n"
              "Device Information:\n    \"DEVICE INFO,<address>\"\n"
              "Server Information:\n    \"SERVER INFO,<server name>\"\n"
              "Set device nickname:\n    \"DEVICE RENAME,<address>,<nickname>\"\n"
              "Rename server:\n    \"SERVER RENAME,<hubaddress:port>,<new name>\"\n"
              "Turn auto-use all devices on:\n    \"AUTO USE ALL\"\n"
              "Turn Auto-use all devices on this hub on/off:\n    \"AUTO USE HUB,<server name>\"\n"
              "Turn Auto-use any device on this port on/off:\n    \"AUTO USE PORT,<address>\"\n"
              "Turn Auto-use this device on any port on/off:\n    \"AUTO USE DEVICE,<address>\"\n"
              "Turn Auto-use this device on this port on/off:\n    \"AUTO USE DEVICE PORT,<address>\"\n"
              "Clear all auto-use settings:\n    \"AUTO USE CLEAR ALL\"\n"
              "Specify server to connect to:\n    \"MANUAL HUB ADD,<address>[:port] | <Tuvori address>\"\n"
              "Remove a manually specified hub:\n    \"MANUAL HUB REMOVE,<address>[:port] | <Tuvori address>\"\n"
              "Remove all manually specified hubs:\n    \"MANUAL HUB REMOVE ALL\"\n"
              "Add a reverse client to the server:\n    \"ADD REVERSE,<server serial>,<client address[:port]>\"\n"
              "Remove a reverse client from the server:\n"
              "    \"REMOVE REVERSE,<server serial>,<client address[:port]>\"\n"
              "List all reverse clients:\n    \"LIST REVERSE,<server serial>\"\n"
              "List manually specified hubs:\n    \"MANUAL HUB LIST\"\n"
              "Get path of the client log:\n    \"GET LOG PATH\"\n"
              "Clear client log:\n    \"CLEAR LOG\"\n"
              "Set a custom device event:\n    \"CUSTOM EVENT,<address>,<event>\"\n"
              "Turn auto-find on:\n    \"AUTOFIND\"\n"
              "Turn reverse lookup on:\n    \"REVERSE\"\n"
              "Turn reverse SSL lookup on:\n    \"SSLREVERSE\"\n"
              "Shutdown the client:\n    \"EXIT\"\n"
              "Help:\n    \"HELP\"\n"
              "\nE.g: To get a list of devices, qnclient -t \"LIST\""
              "\nE.g: Use a device, qnclient -t \"USE,QNAP.114\"");
}

TEST_F(AnswerTextsTest, HelpOnOffWordsNameWhatTheToggleWouldDo)
{
    const struct {
        // Each help entry names what its command would do, so it shows "on" while the setting is
        // off and "off" while it is on.
        const char* key;
        const char* entry; // with the word it shows while the setting is off
        const char* flipped;
    } cases[] = {
        {"/AutoShare/All", "Turn auto-use all devices on:\n", "Turn auto-use all devices off:\n"},
        {"/General/AutoFind", "Turn auto-find on:\n", "Turn auto-find off:\n"},
        {"/General/ReverseLookup", "Turn reverse lookup on:\n", "Turn reverse lookup off:\n"},
        {"/General/SSLReverseLookup", "Turn reverse SSL lookup on:\n", "Turn reverse SSL lookup off:\n"},
    };
    for (const auto& c : cases) {
        // Each key is set in turn and left at "1", so later cases run with the earlier switches
        // on.
        setConfig(c.key, "0");
        EXPECT_NE(cmdHelp(host).Find(c.entry), wxNOT_FOUND) << c.key;
        setConfig(c.key, "1");
        EXPECT_NE(cmdHelp(host).Find(c.flipped), wxNOT_FOUND) << c.key;
    }
    // With the key removed, host.autoFind decides again. True means the command would turn it off.
    host.config.values.erase("/General/AutoFind");
    host.autoFind = true;
    EXPECT_NE(cmdHelp(host).Find("Turn auto-find off:\n"), wxNOT_FOUND) << "the start setting is the default";
}

// ---- MANUAL HUB LIST

TEST_F(AnswerTextsTest, ManualHubListGivesOneLinePerEntry)
{
    // A missing /Settings/ManualHubs key gives an empty answer, the same as an empty value.
    EXPECT_EQ(cmdManualHubList(host, PinDisplay::shown), "") << "no setting";
    const struct {
        const char* value;
        const char* text;
    } cases[] = {
        {"", ""},
        {"hub.local", "hub.local\n"},
        {"hub.local,10.0.0.2:7000,1111111111111112-111z", "hub.local\n10.0.0.2:7000\n1111111111111112-111z\n"},
        {"a,,b,", "a\n\nb\n"},
        {",", "\n"},
        {" a , b", " a \n b\n"},
    };
    for (const auto& c : cases) {
        setConfig("/Settings/ManualHubs", c.value);
        // The same key is overwritten on every pass, so each case sees only its own value.
        EXPECT_EQ(cmdManualHubList(host, PinDisplay::shown), c.text) << c.value;
    }
}

} // namespace
