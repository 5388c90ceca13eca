/*
 * Checks the client's event payload classes in four ways: XML written by serialise and read back
 * by deserialise, both exact and lenient; default initialisation of every field; construction from
 * a DeviceId; and delivery of a copy through a wxThreadEvent posted from another thread. Per-class
 * helpers drive the typed tests. fieldsOf ties every field so that whole objects compare with ==.
 * filled gives a payload with each field set, often to an extreme value. elementOf gives the class
 * name that the XML element must carry. Each typed suite runs its test bodies once per class in
 * its type list.
 */
#include "app/EventPayloads.h"
#include "app/SerializablePayloads.h"
#include "app/ThreadEvents.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <tuple>
#include <vector>
#include <wx/app.h>

namespace {

// A text that needs every XML escape, and UTF-8 beyond ASCII.
const wxString awkwardText = wxString::FromUTF8("K\xC3\xA4se \"A\" & <B> 'c' \xE2\x82\xAC");

// Every field of each class, so that tests compare whole objects.
auto fieldsOf(const QualifiedAddressPayload& p) { return std::tie(p.address, p.connectionId); }
// std::tie yields a tuple of const references, and tuples compare element by element with ==. Two
// payloads are therefore equal here exactly when every listed field is equal, and gtest prints
// both tuples on failure. A field left out of a list is never checked by any test.
auto fieldsOf(const HostPortPayload& p) { return std::tie(p.host, p.port); }
auto fieldsOf(const StringPayload& p) { return std::tie(p.string); }
auto fieldsOf(const AddressConnIdStringPayload& p) { return std::tie(p.address, p.connectionId, p.string); }
auto fieldsOf(const ReversePayload& p) { return std::tie(p.serverSerial, p.clientHost, p.clientPort); }
auto fieldsOf(const ToggleAutoUsePayload& p)
{
    return std::tie(p.serverSerial, p.serverName, p.serverInterfaceName, p.idProduct, p.idVendor, p.address,
                    p.connectionId, p.state);
}
auto fieldsOf(const IgnoreDevicePayload& p)
{
    return std::tie(p.idVendor, p.idProduct, p.connectionId, p.deviceSerial, p.qualifyBySerial);
}
auto fieldsOf(const RenameServerPayload& p) { return std::tie(p.serverSerial, p.serverName); }
auto fieldsOf(const SetDeviceNicknamePayload& p)
{
    return std::tie(p.address, p.connectionId, p.idVendor, p.idProduct, p.deviceSerial, p.nickname);
}
auto fieldsOf(const ToggleTuvoriPayload& p) { return std::tie(p.on, p.serverSerial); }
auto fieldsOf(const SendToGadgetPayload& p) { return std::tie(p.address, p.myConnectionId, p.targetConnectionId); }

auto fieldsOf(const ConnectionEvent& e)
{
    return std::tie(e.serverName, e.interfaceName, e.hostname, e.host, e.serverSerial, e.serverMajor, e.serverMinor,
                    e.serverRevision, e.remoteAdmin, e.port, e.error, e.secure, e.connectionId, e.state,
                    e.connectedTime, e.uuid, e.transportId, e.tuvoriAvailable, e.tuvoriEnabled, e.tuvoriId,
                    e.tuvoriPin, e.tuvoriAuthorized);
}
auto fieldsOf(const DeviceEvent& e)
{
    return std::tie(e.vendor, e.product, e.idVendor, e.idProduct, e.address, e.connectionId, e.state, e.serverSerial,
                    e.serverName, e.serverInterfaceName, e.deviceSerial, e.connectionUUID, e.boundConnectionUUID,
                    e.boundConnectionIp, e.boundConnectionIp6, e.boundClientHostname, e.nickname, e.clientId,
                    e.numConfigurations, e.numInterfacesInFirstConfiguration, e.firstInterfaceClass,
                    e.firstInterfaceSubClass, e.firstInterfaceProtocol, e.hideClientInfo, e.badSerial,
                    e.parentHubPort, e.parentHubAddress, e.parentHubContainerID, e.parentHubContainerIDPrefix,
                    e.containerID, e.containerIDPrefix, e.numPorts, e.boundTime);
}
auto fieldsOf(const ServerConfigChangedEvent& e)
{
    return std::tie(e.connectionId, e.serverName, e.serverSerial, e.tuvoriAvailable, e.tuvoriEnabled, e.tuvoriId,
                    e.tuvoriPin, e.tuvoriAuthorized);
}
auto fieldsOf(const OSDeviceAddedPayload& p) { return std::tie(p.description, p.port); }
auto fieldsOf(const OsDeviceBoundEventPayload& p)
{
    return std::tie(p.connectionId, p.address, p.idVendor, p.idProduct, p.deviceSerial, p.localDevice,
                    p.serverSerial, p.parentHubAddress, p.parentHubContainerID, p.parentHubPort,
                    p.parentHubContainerIDPrefix);
}
auto fieldsOf(const AppExitRequestPayload& p) { return std::tie(p.ask); }
auto fieldsOf(const SetDebugLevelPayload& p) { return std::tie(p.on, p.tag); }
auto fieldsOf(const LookupStateControlEvent& e) { return std::tie(e.name, e.state); }
auto fieldsOf(const LookupStateChangePayload& p) { return std::tie(p.transport, p.service, p.name); }
auto fieldsOf(const TuvoriRendezvousConnectionAvailablePayload& p)
{
    return std::tie(p.connection, p.address);
}
auto fieldsOf(const GetPasswordPayload& p) { return std::tie(p.prompt, p.mutex, p.condition, p.done, p.answer); }
auto fieldsOf(const BindAckEvent& e) { return std::tie(e.address, e.connectionId, e.result); }
auto fieldsOf(const UnbindAckEvent& e) { return std::tie(e.address, e.connectionId, e.result); }
auto fieldsOf(const PortPowerControlAckPayload& p) { return std::tie(p.address, p.connectionId, p.result); }
auto fieldsOf(const PortPowerControlPayload& p) { return std::tie(p.address, p.connectionId, p.on); }
auto fieldsOf(const RequestDevicePasswordPayload& p) { return std::tie(p.address, p.connectionId, p.refused); }
auto fieldsOf(const ListReverseClientsAckPayload& p) { return std::tie(p.serverSerial, p.list); }
auto fieldsOf(const ClearAutoUsePayload& p) { return std::tie(p.text); }
auto fieldsOf(const RenameServerByHostnamePortEvent& e) { return std::tie(e.hostname, e.port, e.newName); }

// ---------------------------------------------------------------------------------------
// XML form

// A payload with every field set, the numbers at the ends of their widths.
template <typename Payload>
Payload filled();

// The widths follow from the lenient-reading tests. address is unsigned 32-bit, where 4294967297
// reads as 1, and connectionId is 16-bit, where 70000 reads as 4464, so each value here is its
// field's largest.
template <>
QualifiedAddressPayload filled()
{
    QualifiedAddressPayload p;
    p.address = 4294967295u;
    p.connectionId = 65535;
    return p;
}
template <>
HostPortPayload filled()
{
    HostPortPayload p;
    p.host = awkwardText;
    // The lowest 32-bit int, written as a subtraction because the literal 2147483648 does not fit
    // in int, so -2147483648 would negate a wider type.
    p.port = -2147483647 - 1;
    return p;
}
template <>
StringPayload filled()
{
    StringPayload p;
    p.string = awkwardText;
    return p;
}
template <>
AddressConnIdStringPayload filled()
{
    AddressConnIdStringPayload p;
    p.address = 4000000000u;
    p.connectionId = 40000;
    p.string = awkwardText;
    return p;
}
template <>
ReversePayload filled()
{
    ReversePayload p;
    p.serverSerial = "SN-1";
    p.clientHost = awkwardText;
    p.clientPort = -1; // written as 4294967295
    return p;
}
template <>
ToggleAutoUsePayload filled()
{
    ToggleAutoUsePayload p;
    p.serverSerial = "SN-2";
    p.serverName = awkwardText;
    p.serverInterfaceName = "eth0";
    p.idProduct = 65535;
    p.idVendor = 4660;
    p.address = 4294967295u;
    p.connectionId = 3;
    // 255 is the largest 8-bit value; the lenient test reads state="300" as 44, that is 300 - 256.
    p.state = 255;
    return p;
}
template <>
IgnoreDevicePayload filled()
{
    IgnoreDevicePayload p;
    p.idVendor = 65535;
    p.idProduct = 2;
    p.connectionId = 65534;
    p.deviceSerial = awkwardText;
    p.qualifyBySerial = true;
    return p;
}
template <>
RenameServerPayload filled()
{
    RenameServerPayload p;
    p.serverSerial = "SN-3";
    p.serverName = awkwardText;
    return p;
}
template <>
SetDeviceNicknamePayload filled()
{
    SetDeviceNicknamePayload p;
    p.address = 4294967295u;
    p.connectionId = 7;
    p.idVendor = 65535;
    p.idProduct = 1;
    p.deviceSerial = "0001";
    p.nickname = awkwardText;
    return p;
}
template <>
ToggleTuvoriPayload filled()
{
    ToggleTuvoriPayload p;
    p.on = true;
    p.serverSerial = awkwardText;
    return p;
}
template <>
SendToGadgetPayload filled()
{
    SendToGadgetPayload p;
    p.address = 4294967295u;
    p.myConnectionId = 65535;
    p.targetConnectionId = 1;
    return p;
}

template <typename Payload>
const char* elementOf();
// The macro turns the class name into the element name with #Class, so the two cannot drift apart.
// Each expansion is one explicit specialisation.
#define ELEMENT_OF(Class) \
    template <>           \
    const char* elementOf<Class>() { return #Class; }
ELEMENT_OF(QualifiedAddressPayload)
ELEMENT_OF(HostPortPayload)
ELEMENT_OF(StringPayload)
ELEMENT_OF(AddressConnIdStringPayload)
ELEMENT_OF(ReversePayload)
ELEMENT_OF(ToggleAutoUsePayload)
ELEMENT_OF(IgnoreDevicePayload)
ELEMENT_OF(RenameServerPayload)
ELEMENT_OF(SetDeviceNicknamePayload)
ELEMENT_OF(ToggleTuvoriPayload)
ELEMENT_OF(SendToGadgetPayload)
#undef ELEMENT_OF

template <typename Payload>
class PayloadXml : public testing::Test {};

using SerializableClasses =
    testing::Types<QualifiedAddressPayload, HostPortPayload, StringPayload, AddressConnIdStringPayload,
                   ReversePayload, ToggleAutoUsePayload, IgnoreDevicePayload, RenameServerPayload,
                   SetDeviceNicknamePayload, ToggleTuvoriPayload, SendToGadgetPayload>;
// Every TYPED_TEST of PayloadXml runs once for each class in SerializableClasses, with TypeParam
// as that class.
TYPED_TEST_SUITE(PayloadXml, SerializableClasses);

TYPED_TEST(PayloadXml, RoundTripKeepsEveryField)
{
    const TypeParam original = filled<TypeParam>();
    // serialise takes the eventId that is written into the element; the round trip must not depend
    // on it.
    const wxString xml = original.serialise(57);

    TypeParam copy;
    // The XML is streamed into the failure message so a wrong attribute can be seen.
    ASSERT_TRUE(copy.deserialise(xml)) << xml;
    EXPECT_EQ(fieldsOf(copy), fieldsOf(original)) << xml;
}

TYPED_TEST(PayloadXml, IsOneEmptyElementNamedAfterTheClass)
{
    // A negative eventId checks that ids are written signed. eventId must come straight after the
    // element name, and the element must close with "/>" and one newline, the only newline in the
    // text.
    const wxString xml = filled<TypeParam>().serialise(-3);

    EXPECT_TRUE(xml.StartsWith(wxString("<") + elementOf<TypeParam>() + " eventId=\"-3\" ")) << xml;
    EXPECT_TRUE(xml.EndsWith("\"/>\n")) << xml;
    EXPECT_EQ(xml.Freq('\n'), 1u) << xml;
}

TYPED_TEST(PayloadXml, ElementWithOnlyEventIdEmptiesEveryField)
{
    TypeParam payload = filled<TypeParam>();

    // A payload already full of values must come back equal to a default one. So a missing
    // attribute resets its field instead of keeping the old value.
    ASSERT_TRUE(payload.deserialise(wxString("<") + elementOf<TypeParam>() + " eventId=\"16\"/>"));
    EXPECT_EQ(fieldsOf(payload), fieldsOf(TypeParam{}));
}

TYPED_TEST(PayloadXml, TextThatIsNoElementLeavesThePayloadUnchanged)
{
    // Plain text, an empty string, an element cut off before its end, and a lone comment must each
    // be refused. The payload must keep every value, even the address the cut-off element names.
    for (const char* xml : {"hello", "", "<QualifiedAddressPayload address=\"1\"", "<!-- no element -->"}) {
        TypeParam payload = filled<TypeParam>();
        EXPECT_FALSE(payload.deserialise(xml)) << xml;
        EXPECT_EQ(fieldsOf(payload), fieldsOf(filled<TypeParam>())) << xml;
    }
}

// Front ends and scripts compare these texts, so they are pinned byte for byte.
TEST(PayloadXmlText, IsExact)
{
    QualifiedAddressPayload address;
    address.address = 3;
    address.connectionId = 2;
    // Only the class's own attributes appear, each as a decimal or text in double quotes,
    // separated by single spaces.
    EXPECT_EQ(address.serialise(57), "<QualifiedAddressPayload eventId=\"57\" address=\"3\" connectionId=\"2\"/>\n");

    ToggleAutoUsePayload autoUse;
    autoUse.serverSerial = "S1";
    autoUse.serverName = "Hub";
    autoUse.serverInterfaceName = "eth0";
    autoUse.idProduct = 4660;
    autoUse.idVendor = 1234;
    autoUse.address = 7;
    autoUse.connectionId = 3;
    autoUse.state = 3;
    // Attribute order follows each class's serialise, not the alphabet: ToggleAutoUsePayload
    // writes idProduct before idVendor.
    EXPECT_EQ(autoUse.serialise(50),
              "<ToggleAutoUsePayload eventId=\"50\" serverSerial=\"S1\" serverName=\"Hub\" serverInterfaceName=\"eth0\" "
              "idProduct=\"4660\" idVendor=\"1234\" address=\"7\" connectionId=\"3\" state=\"3\"/>\n");

    IgnoreDevicePayload ignore;
    ignore.idVendor = 1;
    ignore.idProduct = 2;
    ignore.connectionId = 3;
    ignore.deviceSerial = "X";
    ignore.qualifyBySerial = true;
    EXPECT_EQ(ignore.serialise(72), "<IgnoreDevicePayload eventId=\"72\" idVendor=\"1\" idProduct=\"2\" "
                                    "connectionId=\"3\" deviceSerial=\"X\" qualifyBySerial=\"true\"/>\n");

    SetDeviceNicknamePayload nickname;
    nickname.address = 9;
    nickname.connectionId = 8;
    nickname.idVendor = 7;
    nickname.idProduct = 6;
    nickname.deviceSerial = "D";
    nickname.nickname = "N";
    EXPECT_EQ(nickname.serialise(25), "<SetDeviceNicknamePayload eventId=\"25\" address=\"9\" connectionId=\"8\" "
                                      "idVendor=\"7\" idProduct=\"6\" deviceSerial=\"D\" nickname=\"N\"/>\n");

    ReversePayload reverse;
    reverse.serverSerial = "S";
    reverse.clientHost = "h";
    reverse.clientPort = -1;
    // clientPort -1 is written unsigned as 4294967295, while HostPortPayload below writes its port
    // -1 signed.
    EXPECT_EQ(reverse.serialise(74),
              "<ReversePayload eventId=\"74\" serverSerial=\"S\" clientHost=\"h\" clientPort=\"4294967295\"/>\n");

    HostPortPayload hostPort;
    hostPort.host = "h";
    hostPort.port = -1;
    EXPECT_EQ(hostPort.serialise(21), "<HostPortPayload eventId=\"21\" host=\"h\" port=\"-1\"/>\n");

    ToggleTuvoriPayload tuvori;
    tuvori.serverSerial = "S";
    // on was never set, so its default false is written, after serverSerial.
    EXPECT_EQ(tuvori.serialise(94), "<ToggleTuvoriPayload eventId=\"94\" serverSerial=\"S\" on=\"false\"/>\n");

    SendToGadgetPayload gadget;
    gadget.address = 1;
    gadget.myConnectionId = 2;
    gadget.targetConnectionId = 3;
    EXPECT_EQ(gadget.serialise(154), "<SendToGadgetPayload eventId=\"154\" address=\"1\" myConnectionId=\"2\" "
                                     "targetConnectionId=\"3\"/>\n");
}

TEST(PayloadXmlText, EscapesQuotesAndAmpersandsAndWritesUtf8)
{
    StringPayload payload;
    payload.string = awkwardText;
    // utf8_string makes this a byte comparison. &, <, >, double and single quotes become entities,
    // while non-ASCII letters stay raw UTF-8 rather than character references.
    EXPECT_EQ(payload.serialise(62).utf8_string(),
              "<StringPayload eventId=\"62\" string=\"K\xC3\xA4se &quot;A&quot; &amp; &lt;B&gt; &apos;c&apos; "
              "\xE2\x82\xAC\"/>\n");
}

// ---------------------------------------------------------------------------------------
// Lenient reading

template <typename Payload>
Payload parsed(const std::string& attributes)
{
    // Builds one element with eventId 1 and the given attributes; fields not named keep their
    // defaults. A refused element fails the calling test through EXPECT_TRUE.
    Payload payload;
    const std::string xml = std::string("<") + elementOf<Payload>() + " eventId=\"1\" " + attributes + "/>";
    EXPECT_TRUE(payload.deserialise(wxString::FromUTF8(xml))) << xml;
    return payload;
}

struct NumberCase {
    const char* text;
    long long expected;
};

TEST(PayloadXmlLenient, NumbersAreSignedDecimalCutToTheirWidth)
{
    // connectionId is read as a signed decimal and cut to 16 bits. Leading blanks and "+" are
    // accepted, digits stop at the first other character, and no digits give 0. 70000 becomes
    // 70000 - 65536 = 4464, and -1 becomes 65535.
    const NumberCase connectionIds[] = {
        {"70000", 4464}, {" 12", 12}, {"+7", 7}, {"-1", 65535}, {"12abc", 12}, {"abc", 0}, {"", 0},
    };
    for (const auto& [text, expected] : connectionIds)
        EXPECT_EQ(parsed<QualifiedAddressPayload>(std::string("connectionId=\"") + text + "\"").connectionId,
                  expected)
            << text;

    // port keeps 32 signed bits: 4294967295 wraps to -1, and 2147483648 to the lowest int.
    const NumberCase ports[] = {{"-5", -5}, {"4294967295", -1}, {"2147483648", -2147483648LL}, {"x1", 0}};
    for (const auto& [text, expected] : ports)
        EXPECT_EQ(parsed<HostPortPayload>(std::string("port=\"") + text + "\"").port, expected) << text;

    EXPECT_EQ(parsed<ToggleAutoUsePayload>("state=\"300\"").state, 44);
}

TEST(PayloadXmlLenient, AddressesAreUnsignedDecimalOrZero)
{
    // Unlike connectionId, trailing letters or a sign give 0 rather than a prefix. Values past 32
    // bits wrap, as in 4294967297 - 4294967296 = 1, while the 23-digit value gives 0.
    const NumberCase addresses[] = {
        {"42", 42},  {" 42", 42}, {"4294967297", 1},  {"12abc", 0},
        {"-1", 0},   {"abc", 0},  {"", 0},            {"99999999999999999999999", 0},
    };
    for (const auto& [text, expected] : addresses)
        EXPECT_EQ(parsed<QualifiedAddressPayload>(std::string("address=\"") + text + "\"").address, expected)
            << text;
}

TEST(PayloadXmlLenient, OnlyExactTrueIsTrue)
{
    EXPECT_TRUE(parsed<IgnoreDevicePayload>("qualifyBySerial=\"true\"").qualifyBySerial);
    // Only the lower-case "true" with no blanks counts; "1", other spellings and an empty value
    // all read as false.
    for (const char* text : {"True", "TRUE", "1", " true", "yes", ""})
        EXPECT_FALSE(parsed<IgnoreDevicePayload>(std::string("qualifyBySerial=\"") + text + "\"").qualifyBySerial)
            << text;
    EXPECT_TRUE(parsed<ToggleTuvoriPayload>("on=\"true\"").on);
    EXPECT_FALSE(parsed<ToggleTuvoriPayload>("on=\"True\"").on);
}

TEST(PayloadXmlLenient, TextsDecodeEntitiesAndUtf8)
{
    // Named entities and a hexadecimal character reference are decoded. The reference becomes the
    // same character that the raw UTF-8 bytes on the right encode.
    EXPECT_EQ(parsed<StringPayload>("string=\"a&amp;b&quot;&#x20AC;\"").string, wxString::FromUTF8("a&b\"\xE2\x82\xAC"));
    // Raw UTF-8 in an attribute comes back as the same characters.
    EXPECT_EQ(parsed<SetDeviceNicknamePayload>("nickname=\"K\xC3\xA4se\"").nickname, wxString::FromUTF8("K\xC3\xA4se"));
}

TEST(PayloadXmlLenient, RootElementNameIsNotCompared)
{
    QualifiedAddressPayload payload;
    // deserialise reads the attributes of whatever root element it finds, so a payload can be
    // filled from an element named for another class.
    ASSERT_TRUE(payload.deserialise("<SomethingElse eventId=\"1\" address=\"9\" connectionId=\"4\"/>"));
    EXPECT_EQ(payload.address, 9u);
    EXPECT_EQ(payload.connectionId, 4);
}

// ---------------------------------------------------------------------------------------
// Value semantics

template <typename Payload>
class PayloadDefaults : public testing::Test {};

using AllPayloadClasses = testing::Types<
    ConnectionEvent, DeviceEvent, ServerConfigChangedEvent, OSDeviceAddedPayload, OsDeviceBoundEventPayload,
    AppExitRequestPayload, SetDebugLevelPayload, LookupStateControlEvent, LookupStateChangePayload,
    TuvoriRendezvousConnectionAvailablePayload, GetPasswordPayload, BindAckEvent, UnbindAckEvent,
    PortPowerControlAckPayload, PortPowerControlPayload, RequestDevicePasswordPayload, ListReverseClientsAckPayload,
    ClearAutoUsePayload, RenameServerByHostnamePortEvent, QualifiedAddressPayload, HostPortPayload, StringPayload,
    AddressConnIdStringPayload, ReversePayload, ToggleAutoUsePayload, IgnoreDevicePayload, RenameServerPayload,
    SetDeviceNicknamePayload, ToggleTuvoriPayload, SendToGadgetPayload>;
// AllPayloadClasses covers the event classes as well as the serialisable ones, so the defaults of
// every class are checked.
TYPED_TEST_SUITE(PayloadDefaults, AllPayloadClasses);

// Default-initialised in memory full of garbage, so that a field without an initialiser
// shows as a difference from the value-initialised object.
TYPED_TEST(PayloadDefaults, EveryFieldStartsEmpty)
{
    // storage is the raw memory for one object, aligned for the type and filled with 0xA5 bytes
    // before placement new runs default initialisation in it.
    alignas(TypeParam) unsigned char storage[sizeof(TypeParam)];
    std::memset(storage, 0xA5, sizeof storage);
    auto* payload = new (storage) TypeParam;

    EXPECT_EQ(fieldsOf(*payload), fieldsOf(TypeParam{}));
    // Placement new leaves the object's end to the test, so the destructor is called by hand;
    // without it, members that own memory, such as strings, would never be freed.
    payload->~TypeParam();
}

TEST(PayloadDefaultsSocket, RendezvousPayloadHoldsNoConnection)
{
    EXPECT_EQ(TuvoriRendezvousConnectionAvailablePayload{}.connection, nullptr);
}

// ---------------------------------------------------------------------------------------
// Payloads about one device

// Each payload made for a device, with its other fields at values that differ from their
// defaults where the class's constructor takes them.
const DeviceId sampleDeviceId{0xBEEF, 0xDEADBEEFu};

// The generic form suits classes whose constructor takes only the DeviceId. The specialisations
// below also pass the extra argument their constructor takes, a text or a result of -7.
template <typename Payload>
Payload madeForSampleDevice()
{
    return Payload(sampleDeviceId);
}
template <>
AddressConnIdStringPayload madeForSampleDevice()
{
    return AddressConnIdStringPayload(sampleDeviceId, awkwardText);
}
template <>
BindAckEvent madeForSampleDevice()
{
    return BindAckEvent(sampleDeviceId, -7);
}
template <>
UnbindAckEvent madeForSampleDevice()
{
    return UnbindAckEvent(sampleDeviceId, -7);
}
template <>
PortPowerControlAckPayload madeForSampleDevice()
{
    return PortPowerControlAckPayload(sampleDeviceId, -7);
}

template <typename Payload>
class DevicePayload : public testing::Test {};

using DevicePayloadClasses =
    testing::Types<QualifiedAddressPayload, AddressConnIdStringPayload, ToggleAutoUsePayload, SetDeviceNicknamePayload,
                   DeviceEvent, OsDeviceBoundEventPayload, BindAckEvent, UnbindAckEvent, PortPowerControlAckPayload,
                   PortPowerControlPayload, RequestDevicePasswordPayload>;
TYPED_TEST_SUITE(DevicePayload, DevicePayloadClasses);

// The connection and the address land in their own fields, read back as the same device,
// and survive a copy.
TYPED_TEST(DevicePayload, MadeForADeviceNamesThatDevice)
{
    // sampleDeviceId holds 0xBEEF as its connection and 0xDEADBEEF as its address. Each must land
    // in its own field, deviceId() must rebuild an equal DeviceId, and the copy must match field
    // by field.
    const TypeParam made = madeForSampleDevice<TypeParam>();
    const TypeParam copy = made;

    EXPECT_EQ(made.connectionId, 0xBEEF);
    EXPECT_EQ(made.address, 0xDEADBEEFu);
    EXPECT_EQ(made.deviceId(), sampleDeviceId);
    EXPECT_EQ(fieldsOf(copy), fieldsOf(made));
}

TEST(DevicePayloadExtras, ConstructorsKeepTheirOtherFields)
{
    // Each extra constructor argument must reach its own field: the text, and the -7 result.
    EXPECT_EQ(madeForSampleDevice<AddressConnIdStringPayload>().string, awkwardText);
    EXPECT_EQ(madeForSampleDevice<BindAckEvent>().result, -7);
    EXPECT_EQ(madeForSampleDevice<UnbindAckEvent>().result, -7);
    EXPECT_EQ(madeForSampleDevice<PortPowerControlAckPayload>().result, -7);
}

// ---------------------------------------------------------------------------------------
// Payloads carried by events

ConnectionEvent sampleConnection()
{
    // Every field is set away from its default, with long texts and distinct byte patterns, so a
    // field that the event copy drops or mixes up shows as a difference.
    ConnectionEvent e;
    e.serverName = "Server in the basement, rack 4";
    e.interfaceName = "enp3s0 interface of the server";
    e.hostname = "basement-server.example.org";
    e.host = "192.168.100.200";
    e.serverSerial = "SERIAL-0123456789-ABCDEF";
    e.serverMajor = 6;
    e.serverMinor = 1;
    e.serverRevision = 255;
    e.remoteAdmin = true;
    e.port = 7575;
    e.error = true;
    e.secure = true;
    e.connectionId = 65535;
    e.state = 8;
    e.connectedTime = -1;
    // Each 16-byte array gets its own pattern (1 to 16, from 0xF0 up and from 0x80 up), so two
    // arrays swapped in a copy would not compare equal.
    for (std::uint8_t i = 0; i < 16; ++i) {
        e.uuid[i] = i + 1;
        e.transportId[i] = 0xF0 + i;
        e.tuvoriId[i] = 0x80 + i;
    }
    e.tuvoriAvailable = true;
    e.tuvoriEnabled = true;
    e.tuvoriPin = {0xDE, 0xAD, 0xBE, 0xEF};
    e.tuvoriAuthorized = 1;
    return e;
}

DeviceEvent sampleDevice()
{
    // Built like sampleConnection: each field differs from its default, and the arrays differ from
    // one another.
    DeviceEvent e;
    e.vendor = "Vendor of a long name, Inc.";
    e.product = "Product with a long name";
    e.idVendor = 0x1234;
    e.idProduct = 0xFFFF;
    e.address = 4294967295u;
    e.connectionId = 3;
    e.state = 3;
    e.serverSerial = "SERIAL-0123456789-ABCDEF";
    e.serverName = "Server in the basement";
    e.serverInterfaceName = "enp3s0 interface";
    e.deviceSerial = "DEVICE-SERIAL-000111222";
    for (std::uint8_t i = 0; i < 16; ++i) {
        e.connectionUUID[i] = i;
        e.boundConnectionUUID[i] = 0x10 + i;
        e.boundConnectionIp6[i] = 0x20 + i;
        e.parentHubContainerID[i] = 0x30 + i;
        e.containerID[i] = 0x40 + i;
    }
    e.boundConnectionIp = {10, 0, 0, 9};
    e.boundClientHostname = "another-client.example.org";
    e.nickname = "The printer upstairs";
    e.clientId = "client id of the other client";
    e.numConfigurations = 2;
    e.numInterfacesInFirstConfiguration = 4;
    e.firstInterfaceClass = 9;
    e.firstInterfaceSubClass = 8;
    e.firstInterfaceProtocol = 7;
    e.hideClientInfo = true;
    e.badSerial = true;
    e.parentHubPort = 5;
    e.parentHubAddress = 0x80000001u;
    e.parentHubContainerIDPrefix = 0xAA;
    e.containerIDPrefix = 0xBB;
    e.numPorts = 16;
    e.boundTime = "2024-01-02 03:04:05";
    return e;
}

// Keeps a copy of every payload of class Payload that reaches it, and passes events on.
template <typename Payload>
struct PayloadCollector {
    std::vector<Payload> received;
    // Only a result of payloadOf that tests true is copied in, so the collector keeps its own
    // payload after the event is gone.
    void onEvent(wxThreadEvent& event)
    {
        if (auto payload = payloadOf<Payload>(event))
            received.push_back(*payload);
        // Skip lets wxWidgets go on to the next handler bound to this id. Without it, the first
        // collector to run would consume the event and the other would get nothing.
        event.Skip();
    }
};

// The posting thread builds the payload, posts it and ends, destroying its object before
// any handler runs; each of two handlers must still see every field.
template <typename Payload>
void expectDeliveredAfterSenderIsGone(int id, Payload (*sample)())
{
    // Dispatches events still queued from earlier tests before the collectors are bound, so they
    // receive only this test's event.
    wxTheApp->ProcessPendingEvents();
    PayloadCollector<Payload> first;
    PayloadCollector<Payload> second;
    // Both handlers are bound to the same id, which must match the id postPayloadEvent uses below.
    wxTheApp->Bind(wxEVT_THREAD, &PayloadCollector<Payload>::onEvent, &first, id);
    wxTheApp->Bind(wxEVT_THREAD, &PayloadCollector<Payload>::onEvent, &second, id);

    bool posted = false;
    // sample() runs on the sender thread, so the posted payload is built and destroyed there. join
    // makes the thread finish, and makes posted safe to read, before any handler runs.
    std::thread sender([&] { posted = postPayloadEvent(id, sample()); });
    sender.join();
    // The queued event is dispatched here, on the test's thread, to both collectors.
    wxTheApp->ProcessPendingEvents();

    // The collectors are locals, so they are unbound before the function returns; a handler left
    // bound would point at them after they are gone.
    wxTheApp->Unbind(wxEVT_THREAD, &PayloadCollector<Payload>::onEvent, &second, id);
    wxTheApp->Unbind(wxEVT_THREAD, &PayloadCollector<Payload>::onEvent, &first, id);

    EXPECT_TRUE(posted);
    // A fresh sample, equal to the one the thread built, since the sample functions set fixed
    // values.
    const Payload expected = sample();
    for (const auto* collector : {&first, &second}) {
        // ASSERT_EQ leaves the function if a collector got no event or more than one, so front()
        // is never called on an empty vector.
        ASSERT_EQ(collector->received.size(), 1u);
        EXPECT_EQ(fieldsOf(collector->received.front()), fieldsOf(expected));
    }
}

TEST(PayloadEventCopy, ConnectionEventOutlivesItsSender)
{
    expectDeliveredAfterSenderIsGone(EVT_CONNECTION_STATE, &sampleConnection);
}

TEST(PayloadEventCopy, DeviceEventOutlivesItsSender)
{
    expectDeliveredAfterSenderIsGone(EVT_DEVICE_STATE, &sampleDevice);
}

TEST(PayloadEventCopy, SerializablePayloadOutlivesItsSender)
{
    // A serialisable payload filled with extreme values must also arrive whole through the same
    // path.
    expectDeliveredAfterSenderIsGone(EVT_SET_DEVICE_NICKNAME, &filled<SetDeviceNicknamePayload>);
}

} // namespace
