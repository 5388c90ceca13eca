// The client-state document built from connection records: the connection time in the local
// zone, the auto-use mark of each device, and the texts that must not break the XML.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <tinyxml2.h>

#include "app/DeviceTestSupport.h"
#include "app/ReceivedText.h"
#include "app/service/ClientStateDocument.h"

namespace {

using devicetest::connectionEvent;
using devicetest::deviceEvent;
using testsupport::MemoryApplication;

// Runs the test in the zone `zone` and puts the previous one back after it.
class TimeZone {
public:
    // tzset makes the C library reread TZ, so the new zone applies to the next local-time
    // conversion.
    explicit TimeZone(const char* zone)
    {
        if (const char* current = std::getenv("TZ"))
            previous = current;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~TimeZone()
    {
        if (previous)
            setenv("TZ", previous->c_str(), 1);
        else
            unsetenv("TZ");
        // Runs tzset again so that later tests convert in the zone they started with.
        tzset();
    }

private:
    // Left empty when TZ was unset, so the destructor unsets it again instead of setting an empty
    // value.
    std::optional<std::string> previous;
};

// Builds the map with one record, keyed by the connection's id. The record holds a copy of the
// connection event as its last event, plus each device given.
ConnectionStates recordsOf(const ConnectionEvent& connection, std::vector<DeviceEvent> devices = {})
{
    auto record = std::make_unique<ConnectionState>();
    record->lastEvent = std::make_unique<ConnectionEvent>(connection);
    for (const DeviceEvent& device : devices)
        record->devices.store(device);
    ConnectionStates records;
    records.emplace(connection.connectionId, std::move(record));
    return records;
}

// Used as the server part of the auto-use keys. With connectionEvent's serial this gives keys such
// as /AutoShare/SER.2.1.5.
wxString serialKey(const ConnectionEvent& connection)
{
    return connection.serverSerial;
}

// The document parsed back; a document that is not well-formed fails the test.
class Parsed {
public:
    explicit Parsed(const wxString& text)
    {
        const wxScopedCharBuffer utf8 = text.utf8_str();
        // Parsing the UTF-8 bytes fails on any text that is not well-formed XML, and the failure
        // message shows the whole text.
        EXPECT_EQ(document.Parse(utf8.data(), utf8.length()), tinyxml2::XML_SUCCESS) << utf8.data();
    }

    const tinyxml2::XMLElement* server() const
    {
        const tinyxml2::XMLElement* root = document.RootElement();
        // A document without a root gives null instead of a server element.
        return root != nullptr ? root->FirstChildElement("server") : nullptr;
    }
    std::string connection(const char* name) const { return attribute(server()->FirstChildElement("connection"), name); }
    std::vector<std::string> devices(const char* name) const
    {
        std::vector<std::string> values;
        for (auto* device = server()->FirstChildElement("device"); device != nullptr;
             device = device->NextSiblingElement("device"))
            values.push_back(attribute(device, name));
        return values;
    }

private:
    static std::string attribute(const tinyxml2::XMLElement* element, const char* name)
    {
        const char* value = element != nullptr ? element->Attribute(name) : nullptr;
        return value != nullptr ? value : "<none>";
    }

    tinyxml2::XMLDocument document;
};

} // namespace

TEST(ClientStateDocument, ConnectedTimeIsTheConnectionsOwnLocalTime)
{
    // Three hours east of UTC: the connection counts UTC seconds plus 3 hours.
    const TimeZone zone("XST-3");
    const std::int64_t utcSeconds = 1'000'000'000; // 2001-09-09 01:46:40 UTC
    const struct {
        std::int64_t connectedTime;
        const char* shown;
    } cases[] = {
        {utcSeconds + 3 * 3600, "2001-09-09T04:46:40"},
        {-1, ""},
        {0, "1970-01-01T03:00:00"}, // not yet established: the epoch in local time
    };
    MemoryApplication application;
    for (const auto& c : cases) {
        ConnectionEvent connection = connectionEvent(1, 3);
        connection.connectedTime = c.connectedTime;
        const Parsed document(buildClientStateDocument(recordsOf(connection), application, serialKey, PinDisplay::shown));
        EXPECT_EQ(document.connection("connectedTime"), c.shown) << c.connectedTime;
    }
}

// Device 1 vendor 0x0001 product 0x0002 at address 5 of server "SER".
TEST(ClientStateDocument, AutoUseMarkNamesTheWidestSettingThatHoldsOne)
{
    // Only "1" switches a form on: "true" and "0" leave the mark at not-set. When several forms
    // hold "1", all wins over server and the device-and-port form, devicePort wins over port, and
    // device wins over port.
    const struct {
        std::map<wxString, wxString> settings;
        const char* mark;
    } cases[] = {
        {{}, "not-set"},
        {{{"/AutoShare/All", "1"}, {"/AutoShare/SER", "0"}, {"/AutoShare/SER.2.1.5", "1"}}, "all"},
        {{{"/AutoShare/All", "true"}}, "not-set"},
        {{{"/AutoShare/SER", "1"}, {"/AutoShare/SER.2.1.5", "1"}}, "server"},
        {{{"/AutoShare/SER.2.1.5", "1"}, {"/AutoShare/SER.5", "1"}}, "devicePort"},
        {{{"/AutoShare/SER.2.1", "1"}, {"/AutoShare/SER.5", "1"}}, "device"},
        {{{"/AutoShare/SER.1.2", "1"}, {"/AutoShare/SER.5", "1"}}, "port"}, // vendor before product is no key
        {{{"/AutoShare/SER.5", "0"}}, "not-set"},
    };
    // For this device the keys read product then vendor then address, SER.2.1.5. The reverse,
    // SER.1.2, matches no form.
    DeviceEvent device = deviceEvent(1, 5, 1);
    device.idVendor = 1;
    device.idProduct = 2;
    // A fresh application per row keeps the settings of one row out of the next.
    for (const auto& c : cases) {
        MemoryApplication application;
        application.values = c.settings;
        const Parsed document(
            buildClientStateDocument(recordsOf(connectionEvent(1, 3), {device}), application, serialKey, PinDisplay::shown));
        EXPECT_EQ(document.devices("autoUse"), std::vector<std::string>{c.mark}) << c.mark;
    }
}

TEST(ClientStateDocument, KeepsNamesWithoutHubsAndStaysWellFormedWhateverTheTexts)
{
    ConnectionEvent connection = connectionEvent(4, 3);
    // The control bytes 0x01 and 0x1b must come out as U+FFFD, while <, &, " and é survive through
    // escaping.
    connection.serverName = wxString::FromUTF8("Hub \x01\x1b<&\"\xc3\xa9");
    DeviceEvent camera = deviceEvent(4, 1, 1);
    // DEL (0x7f) is kept, but 0x02 is replaced.
    camera.product = wxString::FromUTF8("Cam\x7f\x02");
    DeviceEvent hub = deviceEvent(4, 2, 1);
    // Interface class 9 marks a hub, which is left out, so only addresses 1 and 3 appear.
    hub.firstInterfaceClass = 9;
    DeviceEvent modem = deviceEvent(4, 3, 3);
    ConnectionStates records = recordsOf(connection, {camera, hub, modem});
    // A comma-separated list is kept as one attribute. The camera has no entry and so gets no
    // attribute at all.
    records.at(4)->comPortNames[3] = "/dev/ttyACM0,/dev/ttyACM1";
    MemoryApplication application;
    application.peerAddresses[4] = "10.0.0.7";

    const Parsed document(buildClientStateDocument(records, application, serialKey, PinDisplay::shown));
    EXPECT_EQ(document.connection("serverName"), "Hub \xef\xbf\xbd\xef\xbf\xbd<&\"\xc3\xa9");
    EXPECT_EQ(document.connection("ip"), "10.0.0.7");
    EXPECT_EQ(document.devices("address"), (std::vector<std::string>{"1", "3"}));
    EXPECT_EQ(document.devices("product"), (std::vector<std::string>{"Cam\x7f\xef\xbf\xbd", "Product 3"}));
    EXPECT_EQ(document.devices("comPortName"), (std::vector<std::string>{"<none>", "/dev/ttyACM0,/dev/ttyACM1"}));
}

// Whatever a server puts in its texts, each within its field, a device element stays within
// 8 KiB: a character that XML escapes takes six bytes, the most any byte can take, so the
// document of a server with the most devices a connection keeps is bounded.
TEST(ClientStateDocument, ADeviceElementIsBoundedWhateverItsServerSends)
{
    // Fills a field with quote characters, each of which XML escapes as &quot;, six bytes. For
    // example, a field of 64 becomes 384 bytes.
    const auto worst = [](std::size_t field) { return receivedUtf8Text(std::string(field, '"')); };
    ConnectionEvent connection = connectionEvent(1, 3);
    connection.serverName = worst(128);
    connection.serverSerial = worst(37);
    connection.interfaceName = worst(256);
    // The largest 32-bit address gives the longest decimal text for that attribute.
    DeviceEvent device = deviceEvent(1, 0xffffffff, 3);
    device.vendor = worst(64);
    device.product = worst(64);
    device.nickname = worst(64);
    device.clientId = worst(64);
    device.deviceSerial = worst(128);
    device.boundClientHostname = worst(64);
    device.boundTime = worst(32);
    device.serverName = connection.serverName;
    device.serverSerial = connection.serverSerial;
    device.serverInterfaceName = connection.interfaceName;
    MemoryApplication application;
    // Subtracting the size of the same document without the device leaves the size of the device
    // element alone.
    const std::size_t without = buildClientStateDocument(recordsOf(connection), application, serialKey, PinDisplay::shown)
                                    .utf8_str()
                                    .length();
    const std::size_t with =
        buildClientStateDocument(recordsOf(connection, {device}), application, serialKey, PinDisplay::shown)
            .utf8_str()
            .length();
    EXPECT_LE(with - without, 8192u);
}

TEST(ClientStateDocument, WithoutConnectionsIsTheRootAlone)
{
    MemoryApplication application;
    // With no records, the document is the empty root followed by a newline.
    EXPECT_EQ(buildClientStateDocument({}, application, serialKey, PinDisplay::shown), "<state/>\n");
}

TEST(ClientStateDocument, ShowsTheServersRendezvousPinOnlyWhenAskedTo)
{
    ConnectionEvent connection = connectionEvent(1, 3);
    connection.tuvoriAvailable = true;
    connection.tuvoriEnabled = true;
    // Id and pin are shown as Base64 of their raw bytes. Sixteen bytes with only the last set to 1
    // give the id below, and {1, 2, 3, 4} gives "AQIDBA==".
    connection.tuvoriId[15] = 1;
    connection.tuvoriPin = {1, 2, 3, 4};
    MemoryApplication application;
    const struct {
        PinDisplay pins;
        const char* pin;
    } cases[] = {{PinDisplay::shown, "AQIDBA=="}, {PinDisplay::hidden, ""}};
    for (const auto& c : cases) {
        const Parsed document(buildClientStateDocument(recordsOf(connection), application, serialKey, c.pins));
        EXPECT_EQ(document.connection("tuvoriId"), "AAAAAAAAAAAAAAAAAAAAAQ==") << c.pin;
        // The id is always shown; only the pin depends on PinDisplay and is empty when hidden.
        EXPECT_EQ(document.connection("tuvoriPin"), c.pin);
    }
}
