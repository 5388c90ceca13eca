/*
 * Builds the text answers of the control interface: the help listing, the device list, device and
 * server details and the manual hub list. Device and server data are read only inside
 * host.readRecords callbacks over the ConnectionStates, while settings come from
 * host.application(). HELP and LIST both report the four switches through switchIsOn, and HELP
 * words each toggle entry as the opposite of its current state. Server details are built from a
 * copy of the matching ConnectionEvent, made inside the callback, so the application's peer and
 * address texts are asked for after the callback returns. Where PinDisplay is hidden, Tuvori
 * identities are shown without their pin.
 */
#include "ipc/AnswerTexts.h"

#include <algorithm>
#include <arpa/inet.h>
#include <ctime>
#include <functional>
#include <optional>

#include "app/AddressText.h"
#include "app/AutoUseKeys.h"
#include "app/ConnectionStateBits.h"
#include "app/LocalClock.h"
#include "app/Base58.h"
#include "app/MessageTexts.h"
#include "app/ProductInfo.h"
#include "app/ServerKey.h"
#include "app/ServerList.h"
#include "ipc/ControlHost.h"
#include "ipc/DeviceAddressText.h"

namespace {

// USB interface class 9 is the hub class; serverBlock leaves devices whose first interface has it
// out of the device list.
constexpr std::uint8_t kHubInterfaceClass = 9;

const char* onOffWord(bool on)
{
    return on ? "on" : "off";
}

// The four switches that HELP offers to toggle and LIST reports.
enum class Switch { none, autoUseAll, autoFind, reverseLookup, sslReverseLookup };

// Switch::none and any unhandled value give false; auto-find falls back to host.autoFindDefault()
// when the setting has no stored value.
bool switchIsOn(ControlHost& host, Switch setting)
{
    Application& application = host.application();
    switch (setting) {
    case Switch::autoUseAll:
        return flagIsOn(application, settings::autoShareAll.path);
    case Switch::autoFind:
        return application.readSetting(settings::autoFind, host.autoFindDefault());
    case Switch::reverseLookup:
        return application.readSetting(settings::reverseLookup);
    case Switch::sslReverseLookup:
        return application.readSetting(settings::sslReverseLookup);
    case Switch::none:
        break;
    }
    return false;
}

// ---- HELP

struct HelpEntry {
    // Printed as given when `toggles` is Switch::none, so only toggle entries may carry the %s.
    const char* description; // holds one %s for the on/off word when `toggles` is set
    const char* syntax;
    Switch toggles = Switch::none;
    // Only GET CLIENT STATE clears this, so its syntax is printed without surrounding quotes.
    bool quoted = true;
};

// HELP prints the entries in this order, each as a description line followed by an indented syntax
// line.
const HelpEntry kHelpEntries[] = {
    {"List devices", "LIST"},
    {"Get the detailed full client state as an XML Document", "GET CLIENT STATE", Switch::none, false},
    {"Use a device", "USE,<address>[,password]"},
    {"Stop using a device", "STOP USING,<address>"},
    {"Stop using all devices on all clients", "STOP USING ALL[,<address>[:port] | <Tuvori address>]"},
    {"Stop using all devices just for this client", "STOP USING ALL LOCAL"},
    {"Device Information", "DEVICE INFO,<address>"},
    {"Server Information", "SERVER INFO,<server name>"},
    {"Set device nickname", "DEVICE RENAME,<address>,<nickname>"},
    {"Rename server", "SERVER RENAME,<hubaddress:port>,<new name>"},
    {"Turn auto-use all devices %s", "AUTO USE ALL", Switch::autoUseAll},
    {"Turn Auto-use all devices on this hub on/off", "AUTO USE HUB,<server name>"},
    {"Turn Auto-use any device on this port on/off", "AUTO USE PORT,<address>"},
    {"Turn Auto-use this device on any port on/off", "AUTO USE DEVICE,<address>"},
    {"Turn Auto-use this device on this port on/off", "AUTO USE DEVICE PORT,<address>"},
    {"Clear all auto-use settings", "AUTO USE CLEAR ALL"},
    {"Specify server to connect to", "MANUAL HUB ADD,<address>[:port] | <Tuvori address>"},
    {"Remove a manually specified hub", "MANUAL HUB REMOVE,<address>[:port] | <Tuvori address>"},
    {"Remove all manually specified hubs", "MANUAL HUB REMOVE ALL"},
    {"Add a reverse client to the server", "ADD REVERSE,<server serial>,<client address[:port]>"},
    {"Remove a reverse client from the server", "REMOVE REVERSE,<server serial>,<client address[:port]>"},
    {"List all reverse clients", "LIST REVERSE,<server serial>"},
    {"List manually specified hubs", "MANUAL HUB LIST"},
    {"Get path of the client log", "GET LOG PATH"},
    {"Clear client log", "CLEAR LOG"},
    {"Set a custom device event", "CUSTOM EVENT,<address>,<event>"},
    {"Turn auto-find %s", "AUTOFIND", Switch::autoFind},
    {"Turn reverse lookup %s", "REVERSE", Switch::reverseLookup},
    {"Turn reverse SSL lookup %s", "SSLREVERSE", Switch::sslReverseLookup},
    {"Shutdown the client", "EXIT"},
    {"Help", "HELP"},
};

// With auto-find currently on, "Turn auto-find %s" becomes "Turn auto-find off", followed by
// "\"AUTOFIND\"" on the next line.
wxString helpEntryText(ControlHost& host, const HelpEntry& entry)
{
    // A toggle entry names what the command would do now: the opposite of the setting.
    const wxString description = entry.toggles == Switch::none
        ? wxString(entry.description)
        : wxString::Format(entry.description, onOffWord(!switchIsOn(host, entry.toggles)));
    const wxString syntax = entry.quoted ? "\"" + wxString(entry.syntax) + "\"" : wxString(entry.syntax);
    return wxString::Format("%s:\n    %s\n", description, syntax);
}

// ---- Device texts

// The address of the client that has the device bound, as the server reported it.
wxString boundClientIpText(const DeviceEvent& device)
{
    // INET6_ADDRSTRLEN fits the text of either family, and the zero fill keeps the buffer
    // terminated whatever happens.
    char text[INET6_ADDRSTRLEN] = {};
    // When every byte of the IPv4 field is zero, the IPv6 field is formatted instead.
    const bool hasIpv4 = std::any_of(device.boundConnectionIp.begin(), device.boundConnectionIp.end(),
                                     [](std::uint8_t byte) { return byte != 0; });
    const bool converted = hasIpv4
        ? inet_ntop(AF_INET, device.boundConnectionIp.data(), text, sizeof text) != nullptr
        : inet_ntop(AF_INET6, device.boundConnectionIp6.data(), text, sizeof text) != nullptr;
    // A failed conversion yields an empty text rather than a partial one.
    return converted ? wxString(text) : wxString();
}

// The device counts as used by this client when the connection's UUID equals the UUID of the
// connection it is bound to.
bool isUsedByYou(const DeviceEvent& device)
{
    return device.connectionUUID == device.boundConnectionUUID;
}

bool isAutoUsed(Application& application, const wxString& serverKey, const DeviceEvent& device)
{
    // The star in the device list appears when any of the device's auto-use keys under this server
    // reads as on.
    return std::ranges::any_of(AutoUseKeys(serverKey, device).readOn(application), std::identity{});
}

// Port names are keyed by device address; a device without one gets no prefix, and one with a name
// gets the name in brackets and a trailing space.
wxString localPortPart(const ConnectionState& record, const DeviceEvent& device)
{
    const auto found = record.comPortNames.find(device.address);
    return found == record.comPortNames.end() ? wxString() : wxString::Format("(%s) ", found->second);
}

wxString listUseText(const DeviceEvent& device)
{
    // An empty client id means nobody has the device bound, so the line ends without a use note.
    if (device.clientId.empty())
        return {};
    if (isUsedByYou(device))
        return "(In-use by you)";
    if (device.hideClientInfo)
        return "(In-use by someone)";
    return wxString::Format("(In-use by:%s at %s)", device.clientId, boundClientIpText(device));
}

wxString deviceLine(Application& application, const ConnectionState& record, const wxString& serverKey,
                    const DeviceEvent& device)
{
    // A nickname, when set, replaces the product name in the line.
    const wxString& name = device.nickname.empty() ? device.product : device.nickname;
    // Line shape: two spaces, a star or a space for auto-use, "--> ", the optional port part, the
    // name, the address in brackets, then the use note.
    return wxString::Format("  %s--> %s%s (%s) %s\n", isAutoUsed(application, serverKey, device) ? "*" : " ",
                            localPortPart(record, device), name,
                            deviceAddressText(*record.lastEvent, device.address), listUseText(device));
}

wxString serverBlock(ControlHost& host, const ConnectionState& record)
{
    Application& application = host.application();
    const ConnectionEvent& connection = *record.lastEvent;
    // The server key ties the server's auto-use flag and each device's auto-use keys to this
    // server.
    const wxString serverKey = host.serverKey(connection);
    // The reported host name is preferred, and the host the connection was made to is shown when
    // it is empty.
    const wxString& shownHost = connection.hostname.empty() ? connection.host : connection.hostname;
    const bool serverAutoUsed = flagIsOn(application, settingKey(settings::autoShareServer, serverKey));
    wxString text = wxString::Format("%s (%s:%d) %s\n", connection.serverName, shownHost,
                                     static_cast<int>(connection.port), serverAutoUsed ? "*" : "");
    // Devices appear in the record's order, with hub-class devices skipped.
    for (const DeviceEvent& device : record.devices) {
        if (device.firstInterfaceClass != kHubInterfaceClass)
            text += deviceLine(application, record, serverKey, device);
    }
    return text;
}

wxString deviceInUseByText(const DeviceEvent& device)
{
    // The same use cases as listUseText, written in capitals for DEVICE INFO; the client's host
    // name is added only when known.
    if (device.clientId.empty())
        return "NO ONE\n";
    if (isUsedByYou(device))
        return "YOU\n";
    if (device.hideClientInfo)
        return "SOMEONE";
    const wxString clientHost = device.boundClientHostname.empty()
        ? wxString()
        : wxString::Format(" (%s)", device.boundClientHostname);
    return wxString::Format("%s AT %s%s\n", device.clientId, boundClientIpText(device), clientHost);
}

wxString deviceText(const ConnectionEvent& connection, const DeviceEvent& device)
{
    wxString text = wxString::Format("ADDRESS: %s\n", deviceAddressText(connection, device.address));
    text += wxString::Format("VENDOR: %s\n", device.vendor);
    text += wxString::Format("VENDOR ID: 0x%04x\n", static_cast<unsigned>(device.idVendor));
    text += wxString::Format("PRODUCT: %s\n", device.product);
    text += wxString::Format("PRODUCT ID: 0x%04x\n", static_cast<unsigned>(device.idProduct));
    // Serial and nickname lines appear only when those fields are non-empty.
    if (!device.deviceSerial.empty())
        text += wxString::Format("SERIAL: %s\n", device.deviceSerial);
    if (!device.nickname.empty())
        text += wxString::Format("NICKNAME: %s\n", device.nickname);
    return text + "IN USE BY: " + deviceInUseByText(device);
}

// ---- Server texts

wxString serverStateText(const ConnectionEvent& connection)
{
    const char* error = connection.error ? " (error)" : "";
    // Any state other than connected or connecting is reported as logged in, with " (error)"
    // appended while the error flag is set.
    switch (connection.state) {
    case kConnectionConnected:
        return wxString::Format("Connected%s", error);
    case kConnectionConnecting:
        return wxString::Format("Connecting%s", error);
    default:
        return wxString::Format("Logged in%s", error);
    }
}

wxString peerCertificatePart(Application& application, const ConnectionEvent& connection)
{
    // The peer certificate text is asked for only on secure connections.
    if (!connection.secure)
        return {};
    return wxString::Format(" (%s)", application.getSslPeerInfoString(connection.connectionId));
}

wxString connectedForText(const ConnectionEvent& connection)
{
    // A zero connected time means the connection has not been established, and gives an empty
    // duration; otherwise the seconds elapsed on the local wall clock.
    if (connection.connectedTime == 0)
        return {};
    return wxString::Format("%ld sec", static_cast<long>(localWallClockSeconds() - connection.connectedTime));
}

wxString tuvoriLine(const ConnectionEvent& connection, PinDisplay pins)
{
    // Availability is checked before enablement, so an unavailable Tuvori reads "not available"
    // even if enabled.
    if (!connection.tuvoriAvailable)
        return "TUVORI: not available\n";
    if (!connection.tuvoriEnabled)
        return "TUVORI: not enabled\n";
    const wxString identity(base58Encode(connection.tuvoriId));
    // With pins hidden only the base58 identity is shown; otherwise identity and pin, each in
    // base58, joined by '-'.
    if (pins == PinDisplay::hidden)
        return wxString::Format("TUVORI: %s", identity);
    return wxString::Format("TUVORI: %s-%s", identity, wxString(base58Encode(connection.tuvoriPin)));
}

wxString serverText(Application& application, const ConnectionEvent& connection, PinDisplay pins)
{
    // The serial number is left blank until the connection has a connected time.
    const bool established = connection.connectedTime != 0;
    wxString text = wxString::Format("NAME: %s\n", connection.serverName);
    text += wxString::Format("VERSION: %d.%d.%d\n", static_cast<int>(connection.serverMajor),
                             static_cast<int>(connection.serverMinor), static_cast<int>(connection.serverRevision));
    text += wxString::Format("STATE: %s\n", serverStateText(connection));
    text += wxString::Format("ADDRESS: %s%s (%s)\n", connection.host, peerCertificatePart(application, connection),
                             application.getConnectionIpAsString(connection.connectionId));
    text += wxString::Format("PORT: %d\n", static_cast<int>(connection.port));
    text += wxString::Format("CONNECTED FOR: %s\n", connectedForText(connection));
    text += wxString::Format("CONNECTION ID: %u\n", static_cast<unsigned>(connection.connectionId));
    text += wxString::Format("INTERFACE: %s\n", connection.interfaceName);
    text += wxString::Format("SERIAL NUMBER: %s\n", established ? connection.serverSerial : wxString());
    return text + tuvoriLine(connection, pins);
}

} // namespace

wxString cmdHelp(ControlHost& host)
{
    // The header names the product and client version, then lists every help entry and two example
    // invocations that use the host's program name.
    wxString text = wxString::Format("\n%s (v%s) API commands (<> = required, [] = optional, | = OR):\n\n",
                                     makeProductDisplayName(), kClientVersion);
    for (const HelpEntry& entry : kHelpEntries)
        text += helpEntryText(host, entry);
    const wxString program = host.programName();
    text += wxString::Format("\nE.g: To get a list of devices, %s -t \"LIST\"", program);
    text += wxString::Format("\nE.g: Use a device, %s -t \"USE,QNAP.114\"", program);
    return text;
}

wxString cmdList(ControlHost& host)
{
    const wxString displayName = makeProductDisplayName();
    wxString text = wxString::Format("%s IPC, below are the available devices:\n", displayName);
    text += "(Value in brackets = address, * = Auto-Use)\n\n";
    // The device list is followed by the current state of the four switches and whether the client
    // runs as a service.
    text += getDeviceListText(host);
    text += wxString::Format("\nAuto-Find currently %s\n", onOffWord(switchIsOn(host, Switch::autoFind)));
    text += wxString::Format("Auto-Use All currently %s\n", onOffWord(switchIsOn(host, Switch::autoUseAll)));
    text += wxString::Format("Reverse Lookup currently %s\n", onOffWord(switchIsOn(host, Switch::reverseLookup)));
    text += wxString::Format("Reverse SSL Lookup currently %s\n",
                             onOffWord(switchIsOn(host, Switch::sslReverseLookup)));
    text += wxString::Format("%s %s running as a service", displayName, host.isService() ? "is" : "not");
    return text;
}

wxString getDeviceListText(ControlHost& host)
{
    wxString text;
    // Records without a last connection event have nothing to show and are skipped.
    host.readRecords([&](const ConnectionStates& records) {
        for (const auto& entry : records) {
            if (entry.second->lastEvent)
                text += serverBlock(host, *entry.second);
        }
    });
    return text;
}

wxString deviceInfoText(ControlHost& host, DeviceId wanted)
{
    wxString text;
    // The text stays empty when no record has the connection id, the record has no event yet, or
    // no device has the address.
    host.readRecords([&](const ConnectionStates& records) {
        const ConnectionState* record = findRecord(records, wanted.connectionId);
        if (record == nullptr || !record->lastEvent)
            return;
        if (const DeviceEvent* device = record->devices.find(wanted.address))
            text = deviceText(*record->lastEvent, *device);
    });
    return text;
}

wxString cmdServerInfo(ControlHost& host, const wxString& name, PinDisplay pins)
{
    wxString wanted = name;
    // The name is trimmed on both sides and compared without case; the first record whose server
    // name matches wins.
    wanted.Trim(true).Trim(false);
    // A copy, so that the connection's peer texts are asked for without the records' lock.
    std::optional<ConnectionEvent> server;
    host.readRecords([&](const ConnectionStates& records) {
        for (const auto& entry : records) {
            const ConnectionEvent* connection = entry.second->lastEvent.get();
            if (connection != nullptr && connection->serverName.IsSameAs(wanted, false)) {
                // Returning here ends the scan at the first match; the copy outlives the records'
                // lock.
                server = *connection;
                return;
            }
        }
    });
    return server ? serverText(host.application(), *server, pins) : wxString();
}

namespace {

wxString shownServerEntry(const wxString& entry, PinDisplay pins)
{
    // Only Tuvori addresses change, and only with pins hidden: the part from the first '-' on, the
    // pin, is cut off.
    return pins == PinDisplay::hidden && isTuvoriAddress(entry) ? entry.BeforeFirst('-') : entry;
}

} // namespace

wxString cmdManualHubList(ControlHost& host, PinDisplay pins)
{
    wxString text;
    for (const wxString& entry : ServerList::read(host.application()).entries())
        text += shownServerEntry(entry, pins) + "\n";
    return text;
}

wxString configuredServersText(const wxString& value, PinDisplay pins)
{
    // The entries come from parsing the stored value, and each is checked for whether hiding would
    // change it.
    const std::vector<wxString>& entries = ServerList::parse(value).entries();
    const bool anyHidden = std::any_of(entries.begin(), entries.end(), [&](const wxString& entry) {
        return shownServerEntry(entry, pins) != entry;
    });
    // When nothing would be hidden, the value is returned exactly as stored rather than rebuilt.
    if (!anyHidden)
        return value;
    // Otherwise the list is rebuilt from the shown entries, so its text is the one ServerList
    // produces rather than the stored one.
    ServerList shown;
    for (const wxString& entry : entries)
        shown.add(shownServerEntry(entry, pins));
    return shown.text();
}
