#pragma once
// Plain payload classes carried by thread events by value.
//
// An event owns its own copy of the payload and every handler takes a further copy, so
// each class copies every field; a payload owns nothing but its texts (pointers, the
// transport and the punched path below belong to others or are handed on by the event, as
// each class says).

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <wx/object.h>
#include <wx/string.h>

#include "app/DeviceFields.h"
#include "app/ServerInfo.h"

class Transport;
class LookupService;
struct RendezvousConnection;

// A user message (ids 27 and 28). The console writes the text to the log; the style bits
// are for a graphical front end.
class MessageBoxEvent : public wxObject {
public:
    // The two styles this client shows a message in: an OK button with the information icon,
    // or with the error icon.
    static constexpr long long kInformationStyle = wxOK | wxICON_INFORMATION;
    static constexpr long long kErrorStyle = wxOK | wxICON_ERROR;

    MessageBoxEvent() = default;
    MessageBoxEvent(const wxString& text, long long style) : text(text), style(style) {}
    MessageBoxEvent(const MessageBoxEvent&) = default;
    MessageBoxEvent& operator=(const MessageBoxEvent&) = default;
    ~MessageBoxEvent() override = default;

    wxString text;
    long long style = 0;
};
static_assert(MessageBoxEvent::kInformationStyle == 0x804 && MessageBoxEvent::kErrorStyle == 0x204);

// The state and server data of one connection (id 14). The application object keeps the
// last one per connection.
class ConnectionEvent : public wxObject, public ServerInfo {
public:
    ConnectionEvent() = default;
    explicit ConnectionEvent(const ServerInfo& server) : ServerInfo(server) {}

    wxString host; // what the transport connects to: an address or a name
    std::int32_t port = 0;
    // The configured server entry ("host:port" or rendezvous address, as listed) that the
    // connection was dialled for; "" for a server that announced itself (one that dialled
    // in, or one that multicast DNS found).
    wxString configuredEntry;
    bool error = false;
    bool secure = false; // TLS, whose handshake verifies the server's certificate
    std::uint16_t connectionId = 0;
    std::int32_t state = 0; // one of the kConnection* states of app/ConnectionStateBits.h
    std::int64_t connectedTime = 0; // 0 until established, -1 when the clock failed
    std::array<std::uint8_t, 16> transportId{}; // all zero for TCP and TLS transports
};

// One server device as the server last described it (id 15). Bit value 2 of `state` with
// `boundConnectionUUID` equal to `connectionUUID` means this client has the device bound.
class DeviceEvent : public wxObject, public DeviceFields {
public:
    using DeviceFields::DeviceFields;

    wxString vendor;
    wxString product;
    std::uint16_t idVendor = 0;
    std::uint16_t idProduct = 0;
    std::uint8_t state = 0; // kDeviceGone, or the kDevice*Bit bits of app/ConnectionStateBits.h
    wxString serverSerial;
    wxString serverName;
    wxString serverInterfaceName;
    wxString deviceSerial;
    std::array<std::uint8_t, 16> connectionUUID{};
    std::array<std::uint8_t, 16> boundConnectionUUID{};
    std::array<std::uint8_t, 4> boundConnectionIp{};
    std::array<std::uint8_t, 16> boundConnectionIp6{};
    wxString boundClientHostname;
    wxString nickname;
    wxString clientId;
    std::uint8_t numConfigurations = 0;
    std::uint8_t numInterfacesInFirstConfiguration = 0;
    std::uint8_t firstInterfaceClass = 0;
    std::uint8_t firstInterfaceSubClass = 0;
    std::uint8_t firstInterfaceProtocol = 0;
    bool hideClientInfo = false;
    bool badSerial = false;
    std::uint8_t parentHubPort = 0;
    std::uint32_t parentHubAddress = 0;
    std::array<std::uint8_t, 16> parentHubContainerID{};
    std::uint8_t parentHubContainerIDPrefix = 0;
    std::array<std::uint8_t, 16> containerID{};
    std::uint8_t containerIDPrefix = 0;
    std::uint8_t numPorts = 0;
    wxString boundTime;
};

// A server's changed configuration (id 38).
class ServerConfigChangedEvent : public wxObject, public TuvoriAccess {
public:
    std::uint16_t connectionId = 0;
    wxString serverName;
    wxString serverSerial;
};

// A local device that appeared behind the virtual USB host controller.
class OSDeviceAddedPayload : public wxObject {
public:
    wxString description;
    std::uint16_t port = 0; // controller port plus 1; 0 when the port was not found
};

// A local device that belongs to a remote device in use.
class OsDeviceBoundEventPayload : public wxObject, public DeviceFields {
public:
    using DeviceFields::DeviceFields;

    std::uint16_t idVendor = 0;
    std::uint16_t idProduct = 0;
    wxString deviceSerial;
    wxString localDevice;
    wxString serverSerial;
    std::uint32_t parentHubAddress = 0;
    std::array<std::uint8_t, 16> parentHubContainerID{};
    std::uint8_t parentHubPort = 0;
    std::uint8_t parentHubContainerIDPrefix = 0;
};

// A request to quit (id 29).
class AppExitRequestPayload : public wxObject {
public:
    bool ask = false; // ask before quitting while devices are in use
};

// Debug Mode on or off for the driver or one server (ids 6 and 7).
class SetDebugLevelPayload : public wxObject {
public:
    std::uint8_t on = 0;
    wxString tag; // marks the Debug Mode lines in the system log
};

// Start, stop or refresh one lookup service, or all of them (id 20).
class LookupStateControlEvent : public wxObject {
public:
    static constexpr std::int32_t kStart = 0;
    static constexpr std::int32_t kStop = 1;
    static constexpr std::int32_t kRefresh = 2;

    wxString name; // empty: every service
    std::int32_t state = kStart;
};

// A transport made ready by a lookup service (id 12). Every copy of the event shares the
// transport's one slot: the receiver moves the transport out of it, and a transport that
// nobody took (the event was dropped or found no handler) is deleted with the last copy.
// The service is only borrowed.
class LookupStateChangePayload : public wxObject {
public:
    std::shared_ptr<std::unique_ptr<Transport>> transport;
    LookupService* service = nullptr;
    wxString name;
};

// A punched UDP path to a rendezvous peer (id 93), found for the rendezvous address
// `address`. Every copy of the event shares the one connection: the receiver moves it out,
// and a connection that nobody took (the event was dropped or found no handler) closes its
// socket with the last copy.
class TuvoriRendezvousConnectionAvailablePayload : public wxObject {
public:
    std::shared_ptr<RendezvousConnection> connection;
    wxString address;
};

// A worker's request for a key password (id 82). The pointers lead into the state the worker
// waits on: the handler writes `answer` and sets `done` under `mutex`, then signals
// `condition`. `exchange`, when set, owns that state, so that an answer to a worker that has
// stopped waiting still lands in live memory.
class GetPasswordPayload : public wxObject {
public:
    wxString prompt;
    std::mutex* mutex = nullptr;
    std::condition_variable* condition = nullptr;
    bool* done = nullptr;
    wxString* answer = nullptr;
    std::shared_ptr<void> exchange;
};

// The server's answer to a bind request (id 45).
class BindAckEvent : public wxObject, public DeviceFields {
public:
    BindAckEvent() = default;
    BindAckEvent(DeviceId device, std::int32_t result) : DeviceFields(device), result(result) {}

    std::int32_t result = 0; // 0: bound
    // Bound while another device was presented or about to be: the protocol handler has
    // asked the server to release it again, and it is not presented.
    bool released = false;
};

// The server released a device or took it away (id 46).
class UnbindAckEvent : public wxObject, public DeviceFields {
public:
    UnbindAckEvent() = default;
    UnbindAckEvent(DeviceId device, std::int32_t result) : DeviceFields(device), result(result) {}

    std::int32_t result = 0; // negative: the release failed
};

// The server's answer to a port power request (id 126).
class PortPowerControlAckPayload : public wxObject, public DeviceFields {
public:
    PortPowerControlAckPayload() = default;
    PortPowerControlAckPayload(DeviceId device, std::int32_t result) : DeviceFields(device), result(result) {}

    std::int32_t result = 0; // 0: done
};

// Switch the power of a server hub port (id 1).
class PortPowerControlPayload : public wxObject, public DeviceFields {
public:
    using DeviceFields::DeviceFields;

    std::uint8_t on = 0;
};

// A device that needs a password before it can be used (id 79).
class RequestDevicePasswordPayload : public wxObject, public DeviceFields {
public:
    using DeviceFields::DeviceFields;

    std::uint8_t refused = 0; // the password given was refused
};

// A server's list of reverse clients (id 77).
class ListReverseClientsAckPayload : public wxObject {
public:
    wxString serverSerial;
    wxString list;
};

// Auto-use settings to clear (id 85).
class ClearAutoUsePayload : public wxObject {
public:
    wxString text; // "*": every setting
};

// Rename the server reached at a host and port (id 84).
class RenameServerByHostnamePortEvent : public wxObject {
public:
    wxString hostname;
    std::int64_t port = 0;
    wxString newName;
};
