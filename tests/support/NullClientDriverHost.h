#pragma once
// An application object for a client driver under test: no message trace, no connections
// and no device records, so every look-up finds nothing.

#include "qngadget/ClientDriverHost.h"

class NullClientDriverHost : public ClientDriverHost {
public:
    bool traceMessages() const override { return false; }
    ConnectionManager* getConnectionManager() override { return nullptr; }
    std::optional<DeviceDescription> findDeviceDescription(DeviceId) override { return std::nullopt; }
    std::optional<DeviceHubDetails> findDeviceDetails(DeviceId) override { return std::nullopt; }
};
