#include "app/ConnectionState.h"

const ConnectionState* findRecord(const ConnectionStates& records, std::uint16_t connectionId)
{
    const auto found = records.find(connectionId);
    return found == records.end() ? nullptr : found->second.get();
}

const DeviceEvent* findDevice(const ConnectionState& record, std::uint32_t address,
                              std::uint16_t connectionId)
{
    for (const DeviceEvent& device : record.devices) {
        if (device.address == address && device.connectionId == connectionId)
            return &device;
    }
    return nullptr;
}
