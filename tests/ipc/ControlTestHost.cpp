/*
 * Builds in-memory connection and device records that the dispatcher tests read through the host.
 * addConnection makes a record whose event has fixed address, port and state, a serial made from
 * the server name, and uuid bytes taken from the id plus their index. addDevice requires that
 * connection to exist and copies its serial, name and uuid into the device. readRecords calls the
 * reader while it holds recordsLock.
 */
#include "ControlTestHost.h"

namespace controltest {

ControlTestHost::ControlTestHost()
{
    config.logPath = "/tmp/qnclient.log";
    config.commandLineArgs = {"e"};
}

ConnectionEvent& ControlTestHost::addConnection(std::uint16_t connectionId, const wxString& serverName,
                                                const wxString& hostname)
{
    auto record = std::make_unique<ConnectionState>();
    record->lastEvent = std::make_unique<ConnectionEvent>();
    ConnectionEvent& event = *record->lastEvent;
    event.connectionId = connectionId;
    event.serverName = serverName;
    event.hostname = hostname;
    event.host = "127.0.0.1";
    event.port = 7575;
    event.serverSerial = serverName + "-SERIAL";
    event.state = 3;
    // For connection 2 the bytes run 2, 3, 4 and onward; the cast wraps sums above 255.
    for (std::size_t i = 0; i < event.uuid.size(); ++i)
        event.uuid[i] = static_cast<std::uint8_t>(connectionId + i);
    // Assigning replaces an earlier record with the same id; the returned event belongs to the
    // record now owned by the map.
    records[connectionId] = std::move(record);
    return event;
}

DeviceEvent& ControlTestHost::addDevice(DeviceId id, const wxString& product)
{
    // at throws std::out_of_range when the connection was never added.
    ConnectionState& record = *records.at(id.connectionId);
    DeviceEvent device(id);
    device.product = product;
    device.state = 1;
    device.serverSerial = record.lastEvent->serverSerial;
    device.serverName = record.lastEvent->serverName;
    device.connectionUUID = record.lastEvent->uuid;
    return record.devices.store(device);
}

void ControlTestHost::readRecords(const std::function<void(const ConnectionStates&)>& reader)
{
    // The lock is held for the whole reader call, so records cannot change under it through code
    // that takes the same lock.
    std::lock_guard<std::mutex> guard(recordsLock);
    reader(records);
}

} // namespace controltest
