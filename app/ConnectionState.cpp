/*
 * Finds a connection record by id and then a device in that record's table by address. Either
 * lookup that fails gives a null or empty result.
 */
#include "app/ConnectionState.h"

const ConnectionState* findRecord(const ConnectionStates& records, std::uint16_t connectionId)
{
    const auto found = records.find(connectionId);
    return found == records.end() ? nullptr : found->second.get();
}

FoundDevice findDevice(const ConnectionStates& records, DeviceId wanted)
{
    // The device id's connection id selects the record, and its address selects the device within
    // it.
    const ConnectionState* record = findRecord(records, wanted.connectionId);
    if (record == nullptr)
        return {};
    const DeviceEvent* device = record->devices.find(wanted.address);
    return device == nullptr ? FoundDevice{} : FoundDevice{record, device};
}
