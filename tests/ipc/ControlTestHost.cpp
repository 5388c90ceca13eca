#include "ControlTestHost.h"

namespace controltest {

bool MemoryApplication::configWriteString(const wxString& key, const wxString& value)
{
    values[key] = value;
    return true;
}

bool MemoryApplication::configWriteBool(const wxString& key, bool value)
{
    values[key] = value ? "1" : "0";
    return true;
}

bool MemoryApplication::configWriteInt(const wxString& key, int value, bool)
{
    values[key] = wxString::Format("%d", value);
    return true;
}

bool MemoryApplication::configLookupString(const wxString& key, wxString& value)
{
    auto found = values.find(key);
    if (found == values.end())
        return false;
    value = found->second;
    return true;
}

bool MemoryApplication::configReadStringWithDefault(const wxString& key, wxString& value, const wxString& defaultValue)
{
    const bool found = configLookupString(key, value);
    if (!found)
        value = defaultValue;
    return found;
}

wxString MemoryApplication::configReadString(const wxString& key, const wxString& defaultValue)
{
    wxString value;
    configReadStringWithDefault(key, value, defaultValue);
    return value;
}

bool MemoryApplication::configLookupLong(const wxString& key, long& value, long defaultValue)
{
    wxString text;
    if (!configLookupString(key, text) || !text.ToLong(&value)) {
        value = defaultValue;
        return false;
    }
    return true;
}

long MemoryApplication::configReadLong(const wxString& key, long defaultValue)
{
    long value = 0;
    configLookupLong(key, value, defaultValue);
    return value;
}

int MemoryApplication::configReadInt(const wxString& key, int defaultValue)
{
    return static_cast<int>(configReadLong(key, defaultValue));
}

bool MemoryApplication::configReadBool(const wxString& key, bool defaultValue)
{
    wxString text;
    if (!configLookupString(key, text))
        return defaultValue;
    return text == "1" || text.IsSameAs("true", false);
}

wxString MemoryApplication::getConnectionIpAsString(std::uint16_t id)
{
    auto found = peerAddresses.find(id);
    return found == peerAddresses.end() ? wxString() : found->second;
}

wxString MemoryApplication::getSslPeerInfoString(std::uint16_t id)
{
    auto found = peerCertificates.find(id);
    return found == peerCertificates.end() ? wxString() : found->second;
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
    for (std::size_t i = 0; i < event.uuid.size(); ++i)
        event.uuid[i] = static_cast<std::uint8_t>(connectionId + i);
    records[connectionId] = std::move(record);
    return event;
}

DeviceEvent& ControlTestHost::addDevice(std::uint16_t connectionId, std::uint32_t address, const wxString& product)
{
    ConnectionState& record = *records.at(connectionId);
    DeviceEvent device;
    device.connectionId = connectionId;
    device.address = address;
    device.product = product;
    device.state = 1;
    device.serverSerial = record.lastEvent->serverSerial;
    device.serverName = record.lastEvent->serverName;
    device.connectionUUID = record.lastEvent->uuid;
    record.devices.push_back(device);
    return record.devices.back();
}

void ControlTestHost::readRecords(const std::function<void(const ConnectionStates&)>& reader)
{
    std::lock_guard<std::mutex> guard(recordsLock);
    reader(records);
}

} // namespace controltest
