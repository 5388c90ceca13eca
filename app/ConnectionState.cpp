#include "app/ConnectionState.h"

const ConnectionState* findRecord(const ConnectionStates& records, std::uint16_t connectionId)
{
    const auto found = records.find(connectionId);
    return found == records.end() ? nullptr : found->second.get();
}

const DeviceEvent* findDevice(const ConnectionState& record, DeviceId wanted)
{
    for (const DeviceEvent& device : record.devices) {
        if (device.deviceId() == wanted)
            return &device;
    }
    return nullptr;
}
