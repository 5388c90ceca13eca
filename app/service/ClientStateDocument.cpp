/*
 * Builds the client-state XML from the connection records. buildClientStateDocument feeds each
 * record to a DocumentBuilder, which appends one server element holding its connection and its
 * non-hub devices, then prints the tree. Every text value goes through xmlText, which replaces
 * characters XML 1.0 cannot carry with U+FFFD before UTF-8 encoding. Byte arrays are written as
 * base64. Each device's auto-use mark is read from the application's configuration, and each
 * connection's ip is taken from the application while the document is built.
 */
#include "app/service/ClientStateDocument.h"

#include <ctime>
#include <tinyxml2.h>
#include <wx/base64.h>

#include "app/Application.h"
#include "app/AutoUseKeys.h"

namespace {

// addServer compares each device's first interface class with this and leaves matching devices out
// of the document.
constexpr std::uint8_t kHubClass = 9;

// XML 1.0 has no way to carry these characters, not even as references; a server's text
// holding one must not make the whole document unreadable.
bool isXmlCharacter(wxUniChar c)
{
    const auto code = c.GetValue();
    // Below 0x20 only tab, line feed and carriage return pass. For example, 0x01 gives false and
    // is replaced.
    if (code < 0x20)
        return code == '\t' || code == '\n' || code == '\r';
    // Surrogate code units and U+FFFE and U+FFFF are refused; every other value at or above 0x20,
    // including those above U+FFFF, passes.
    return !(code >= 0xd800 && code <= 0xdfff) && code != 0xfffe && code != 0xffff;
}

std::string xmlText(const wxString& text)
{
    wxString safe;
    safe.reserve(text.length());
    for (const wxUniChar c : text)
        safe += isXmlCharacter(c) ? c : wxUniChar(0xfffd);
    return safe.utf8_str().data();
}

template <std::size_t N>
std::string base64(const std::array<std::uint8_t, N>& bytes)
{
    // Encodes the whole fixed-size array with padding. For example, N of 16 gives 24 characters.
    return wxBase64Encode(bytes.data(), bytes.size()).utf8_str().data();
}

// The connection counts its start in local seconds already (UTC seconds plus the zone's
// offset), so they are printed as they are; reading them in the local zone would add the
// offset a second time. A connection not yet established still shows 0, the epoch in local
// time.
std::string connectedTimeText(std::int64_t seconds)
{
    // -1 gives an empty attribute, as does a failed conversion or a text that does not fit.
    if (seconds == -1)
        return "";
    const auto time = static_cast<std::time_t>(seconds);
    std::tm fields {};
    // Only 0 is read in the local zone. For example, 3600 goes through gmtime_r and prints as
    // 1970-01-01T01:00:00.
    const bool converted = seconds == 0 ? localtime_r(&time, &fields) != nullptr : gmtime_r(&time, &fields) != nullptr;
    char text[64];
    // strftime returns 0 when the text would not fit the 64 bytes, and the attribute is then
    // empty.
    if (!converted || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &fields) == 0)
        return "";
    return text;
}

// The widest setting that holds "1" names the mark.
const char* autoUseMark(Application& application, const wxString& serverKey, const DeviceEvent& device)
{
    // readOn reports every form for this device on this server. The table below then decides which
    // of the set forms names the mark.
    const auto on = AutoUseKeys(serverKey, device).readOn(application);
    using Form = AutoUseKeys::Form;
    // The order of this table, not that of Form, sets precedence: all, server, devicePort, device,
    // port. With server and device both on, the mark is "server".
    static const std::pair<Form, const char*> kMarks[] = {
        {Form::all, "all"},       {Form::server, "server"}, {Form::devicePort, "devicePort"},
        {Form::device, "device"}, {Form::port, "port"},
    };
    for (const auto& [form, mark] : kMarks) {
        if (on[form])
            return mark;
    }
    return "not-set";
}

class DocumentBuilder {
public:
    DocumentBuilder(Application& application, const ServerKeyBuilder& serverKey, PinDisplay pins)
        : application(application), serverKey(serverKey), pins(pins)
    {
        document.InsertEndChild(document.NewElement("state"));
    }

    void addServer(const ConnectionState& record)
    {
        tinyxml2::XMLElement* server = document.RootElement()->InsertNewChildElement("server");
        // lastEvent is dereferenced without a check, so every record passed in must already hold a
        // connection event.
        const ConnectionEvent& connection = *record.lastEvent;
        addConnection(*server, connection);
        // The key comes from the record's last connection event and serves every device's auto-use
        // mark below.
        const wxString key = serverKey(connection);
        for (const DeviceEvent& device : record.devices) {
            if (device.firstInterfaceClass == kHubClass)
                continue;
            tinyxml2::XMLElement& element = addDevice(*server, device);
            // Only devices whose address has an entry in comPortNames get a comPortName attribute;
            // others have none rather than an empty one.
            if (const auto name = record.comPortNames.find(device.address); name != record.comPortNames.end())
                element.SetAttribute("comPortName", xmlText(name->second).c_str());
            element.SetAttribute("autoUse", autoUseMark(application, key, device));
        }
    }

    // Printed with one element per line, each level indented by four blanks.
    wxString print()
    {
        tinyxml2::XMLPrinter printer;
        document.Print(&printer);
        // The printer's text is UTF-8, as xmlText produced it, so it is decoded back as UTF-8.
        return wxString::FromUTF8(printer.CStr());
    }

private:
    // Every wxString attribute goes through xmlText, so a disallowed character cannot make the
    // printed XML unreadable.
    static void text(tinyxml2::XMLElement& element, const char* name, const wxString& value)
    {
        element.SetAttribute(name, xmlText(value).c_str());
    }

    // Takes unsigned, so narrower fields such as 8-bit ones are widened before being written as
    // numbers.
    static void number(tinyxml2::XMLElement& element, const char* name, unsigned value)
    {
        element.SetAttribute(name, value);
    }

    void addConnection(tinyxml2::XMLElement& server, const ConnectionEvent& c)
    {
        tinyxml2::XMLElement& e = *server.InsertNewChildElement("connection");
        number(e, "connectionId", c.connectionId);
        e.SetAttribute("secure", c.secure);
        number(e, "serverMajor", c.serverMajor);
        number(e, "serverMinor", c.serverMinor);
        number(e, "serverRevision", c.serverRevision);
        e.SetAttribute("remoteAdmin", c.remoteAdmin);
        text(e, "serverName", c.serverName);
        text(e, "interfaceName", c.interfaceName);
        text(e, "hostname", c.hostname);
        text(e, "serverSerial", c.serverSerial);
        e.SetAttribute("state", c.state);
        e.SetAttribute("connectedTime", connectedTimeText(c.connectedTime).c_str());
        text(e, "host", c.host);
        e.SetAttribute("port", c.port);
        e.SetAttribute("error", c.error);
        e.SetAttribute("uuid", base64(c.uuid).c_str());
        e.SetAttribute("transportId", base64(c.transportId).c_str());
        e.SetAttribute("tuvoriEnabled", c.tuvoriEnabled);
        e.SetAttribute("tuvoriAvailable", c.tuvoriAvailable);
        e.SetAttribute("tuvoriId", base64(c.tuvoriId).c_str());
        // With pins hidden the attribute is still written, empty, so the connection element has
        // the same attributes either way.
        e.SetAttribute("tuvoriPin", pins == PinDisplay::shown ? base64(c.tuvoriPin).c_str() : "");
        number(e, "tuvoriAuthorized", c.tuvoriAuthorized);
        // The ip is looked up by connection id while the document is built rather than taken from
        // the event.
        text(e, "ip", application.getConnectionIpAsString(c.connectionId));
    }

    // Static because a device element depends only on its event, unlike a connection, which needs
    // the application and the pin setting.
    static tinyxml2::XMLElement& addDevice(tinyxml2::XMLElement& server, const DeviceEvent& d)
    {
        tinyxml2::XMLElement& e = *server.InsertNewChildElement("device");
        text(e, "vendor", d.vendor);
        text(e, "product", d.product);
        number(e, "idVendor", d.idVendor);
        number(e, "idProduct", d.idProduct);
        number(e, "address", d.address);
        number(e, "connectionId", d.connectionId);
        number(e, "state", d.state);
        text(e, "serverSerial", d.serverSerial);
        text(e, "serverName", d.serverName);
        text(e, "serverInterfaceName", d.serverInterfaceName);
        text(e, "deviceSerial", d.deviceSerial);
        e.SetAttribute("connectionUUID", base64(d.connectionUUID).c_str());
        e.SetAttribute("boundConnectionUUID", base64(d.boundConnectionUUID).c_str());
        e.SetAttribute("boundConnectionIp", base64(d.boundConnectionIp).c_str());
        e.SetAttribute("boundConnectionIp6", base64(d.boundConnectionIp6).c_str());
        text(e, "boundClientHostname", d.boundClientHostname);
        text(e, "nickname", d.nickname);
        text(e, "clientId", d.clientId);
        number(e, "numConfigurations", d.numConfigurations);
        number(e, "numInterfacesInFirstConfiguration", d.numInterfacesInFirstConfiguration);
        number(e, "firstInterfaceClass", d.firstInterfaceClass);
        number(e, "firstInterfaceSubClass", d.firstInterfaceSubClass);
        number(e, "firstInterfaceProtocol", d.firstInterfaceProtocol);
        e.SetAttribute("hideClientInfo", d.hideClientInfo);
        e.SetAttribute("badSerial", d.badSerial);
        number(e, "parentHubPort", d.parentHubPort);
        number(e, "parentHubAddress", d.parentHubAddress);
        e.SetAttribute("parentHubContainerID", base64(d.parentHubContainerID).c_str());
        number(e, "parentHubContainerIDPrefix", d.parentHubContainerIDPrefix);
        e.SetAttribute("containerID", base64(d.containerID).c_str());
        number(e, "containerIDPrefix", d.containerIDPrefix);
        number(e, "numPorts", d.numPorts);
        text(e, "boundTime", d.boundTime);
        // Returned so that addServer can append comPortName and autoUse after the fixed
        // attributes.
        return e;
    }

    Application& application;
    const ServerKeyBuilder& serverKey;
    const PinDisplay pins;
    tinyxml2::XMLDocument document;
};

} // namespace

wxString buildClientStateDocument(const ConnectionStates& records, Application& application,
                                  const ServerKeyBuilder& serverKey, PinDisplay pins)
{
    DocumentBuilder builder(application, serverKey, pins);
    // Servers appear in the iteration order of the records container. Each record's own event
    // supplies the connection's attributes.
    for (const auto& [connectionId, record] : records)
        builder.addServer(*record);
    return builder.print();
}
