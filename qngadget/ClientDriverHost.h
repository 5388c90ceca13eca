#pragma once
// What the client driver needs of the application object: the message-trace setting, the
// server connections, and the device records that the application keeps.

#include <array>
#include <cstdint>
#include <optional>
#include <wx/string.h>

#include "app/DeviceId.h"

class ConnectionManager;

// How the server describes a device: its serial text and ids.
struct DeviceDescription {
    wxString deviceSerial;
    std::uint16_t idVendor = 0;
    std::uint16_t idProduct = 0;
};

// The hub that a device hangs off at its server.
struct DeviceHubDetails {
    std::uint32_t parentHubAddress = 0;
    std::array<std::uint8_t, 16> parentHubContainerID{};
    std::uint8_t parentHubContainerIDPrefix = 0;
    std::uint8_t parentHubPort = 0;
};

class ClientDriverHost {
public:
    virtual ~ClientDriverHost() = default;

    // Whether every routed message is logged.
    virtual bool traceMessages() const = 0;
    // The connections; none before start-up created them and after shutdown deleted them.
    virtual ConnectionManager* getConnectionManager() = 0;

    // Any thread. Nothing when the connection has no record or the device is not in it.
    virtual std::optional<DeviceDescription> findDeviceDescription(DeviceId device) = 0;
    virtual std::optional<DeviceHubDetails> findDeviceDetails(DeviceId device) = 0;
};
