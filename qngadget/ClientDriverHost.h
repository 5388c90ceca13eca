#pragma once
// What the client driver needs of the application object: the message-trace setting, the
// server connections, and the device records that the application keeps.

#include <array>
#include <cstdint>
#include <wx/string.h>

class ConnectionManager;

class ClientDriverHost {
public:
    virtual ~ClientDriverHost() = default;

    // Whether every routed message is logged.
    virtual bool traceMessages() const = 0;
    // The connections; none before start-up created them and after shutdown deleted them.
    virtual ConnectionManager* getConnectionManager() = 0;

    // Any thread. The device's serial text, with its ids; found is false (and the text
    // empty) when the connection has no record or the device is not in it.
    virtual wxString findDeviceDescription(std::uint16_t connectionId, std::uint32_t address,
                                           std::uint16_t& idVendor, std::uint16_t& idProduct,
                                           bool& found) = 0;
    // Any thread. The hub that the device hangs off at its server.
    virtual void findDeviceDetails(std::uint16_t connectionId, std::uint32_t address,
                                   std::uint32_t& parentHubAddress,
                                   std::array<std::uint8_t, 16>& parentHubContainerID,
                                   std::uint8_t& parentHubContainerIDPrefix, std::uint8_t& parentHubPort,
                                   bool& found) = 0;
};
