#pragma once
// The application's picture of one server connection: its last connection event and the
// last event of each device that its server offers, plus the small tests that the device
// side of the application asks of these events.

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <wx/object.h>
#include <wx/string.h>

#include "app/ConnectionStateBits.h"
#include "app/DeviceTable.h"
#include "app/EventPayloads.h"

class ConnectionState : public wxObject {
public:
    ConnectionState() = default;
    ConnectionState(const ConnectionState&) = delete;
    ConnectionState& operator=(const ConnectionState&) = delete;
    ~ConnectionState() override = default;

    // The connection's latest event; set whenever the record is in the map.
    std::unique_ptr<ConnectionEvent> lastEvent;
    // The server's devices by address, in the order they first appeared, each as last
    // described.
    DeviceTable devices;
    // The local serial device nodes reported for a device in use, several joined by ",".
    std::unordered_map<std::uint32_t, wxString> comPortNames;
};

// One record per live connection, by connection id.
using ConnectionStates = std::unordered_map<std::uint16_t, std::unique_ptr<ConnectionState>>;

// Names the server of a connection in configuration keys (the "/AutoShare" and "/Events"
// keys and the saved passwords), following the qualification settings in force.
using ServerKeyBuilder = std::function<wxString(const ConnectionEvent&)>;

// Connecting, connected, logged in or just constructed; closed connections are gone.
inline bool isActiveConnection(std::int32_t state)
{
    return (state & kConnectionActiveBits) != 0;
}

inline bool isOffered(const DeviceEvent& device)
{
    return (device.state & kDeviceOfferedBit) != 0;
}

inline bool isBoundBySomeClient(const DeviceEvent& device)
{
    return (device.state & kDeviceBoundBit) != 0;
}

// A server leaves both connection ids of a free device as it likes; only a bound device
// whose binder is our own connection is ours.
inline bool isBoundByThisClient(const DeviceEvent& device)
{
    return isBoundBySomeClient(device) && device.connectionUUID == device.boundConnectionUUID;
}

// A device of the records with the record of the connection that offers it; both null when
// the records hold no such device.
struct FoundDevice {
    const ConnectionState* record = nullptr;
    const DeviceEvent* device = nullptr;

    explicit operator bool() const { return device != nullptr; }
};

// Callers hold the records' lock.
const ConnectionState* findRecord(const ConnectionStates& records, std::uint16_t connectionId);
FoundDevice findDevice(const ConnectionStates& records, DeviceId device);
