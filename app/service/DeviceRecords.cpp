/*
 * Keeps a record per active connection, keyed by connection id under `connectionStatesLock`, built
 * from the connection-state, device-state and OS serial-bound events. A connection that turns
 * inactive loses its record and its entries in the per-device bookkeeping lists. Device events
 * keep each record's device table and COM port names current, and report a device that is offered
 * and held by no client to `onDeviceFree`; the stop-using handlers and the lookups read the same
 * records under the same lock.
 */
#include "app/service/DeviceRecords.h"

#include <wx/arrstr.h>

#include "app/ThreadEvents.h"
#include "app/service/ServerSelection.h"

namespace {

// The host announces a device's serial functions one by one as it enumerates the device, so
// the names gather, joined by commas. A name already among them means the host has
// enumerated the device anew (after a reset, say): the earlier names went with the earlier
// enumeration, and the list starts again.
wxString withSerialDeviceName(const wxString& names, const wxString& name)
{
    // '\0' as the escape character turns escaping off. With names "ttyUSB0,ttyUSB1", adding
    // "ttyUSB2" gives "ttyUSB0,ttyUSB1,ttyUSB2", while adding "ttyUSB0" gives just "ttyUSB0".
    const wxArrayString known = wxSplit(names, ',', '\0');
    return known.Index(name) == wxNOT_FOUND ? names + "," + name : name;
}

} // namespace

// `onDeviceFree` is called with `connectionStatesLock` held, so it must not call back into
// anything here that takes that lock.
DeviceRecords::DeviceRecords(FreeDeviceHandler onDeviceFree) : onDeviceFree(std::move(onDeviceFree)) {}

void DeviceRecords::bindEventHandlers(bool bind)
{
    static const EventBinding<DeviceRecords> bindings[] = {
        {EVT_CONNECTION_STATE, &DeviceRecords::handleConnectionState},
        {EVT_DEVICE_STATE, &DeviceRecords::handleDeviceState},
        {EVT_DEVICE_BUSY, &DeviceRecords::handleDeviceBusy},
        {EVT_IGNORE_DEVICE_REQUEST, &DeviceRecords::handleIgnoreDeviceRequest},
        {EVT_OS_SERIAL_DEVICE_BOUND, &DeviceRecords::handleOsDeviceBound},
        {EVT_STOP_USING_ALL, &DeviceRecords::handleStopUsingAll},
        {EVT_STOP_USING_ALL_LOCAL, &DeviceRecords::handleStopUsingAllLocal},
    };
    if (bind)
        events.bind(this, bindings);
    else
        events.unbind();
}

// The connection manager, the client driver and the protocol handlers see the event too.
void DeviceRecords::handleConnectionState(wxThreadEvent& event)
{
    event.Skip();
    const std::optional<ConnectionEvent> connection = payloadOf<ConnectionEvent>(event);
    if (!connection)
        return;
    const bool active = isActiveConnection(connection->state);
    std::lock_guard<std::mutex> guard(connectionStatesLock);
    auto found = connectionStates.find(connection->connectionId);
    // An active connection gets its record on its first event, and `lastEvent` is set under the
    // same lock, so no record is ever seen without one; handleStopUsingAll relies on that.
    if (active) {
        if (found == connectionStates.end())
            found = connectionStates.emplace(connection->connectionId, std::make_unique<ConnectionState>()).first;
        found->second->lastEvent = std::make_unique<ConnectionEvent>(*connection);
        return;
    }
    if (found != connectionStates.end())
        connectionStates.erase(found);
    // The bookkeeping lists are purged by connection id even when no record existed.
    forgetConnection(connection->connectionId);
}

void DeviceRecords::forgetConnection(std::uint16_t connectionId)
{
    awaited.forgetConnection(connectionId);
    kicked.forgetConnection(connectionId);
    pending.forgetConnection(connectionId);
    asked.use.forgetConnection(connectionId);
    asked.release.forgetConnection(connectionId);
}

void DeviceRecords::handleDeviceState(wxThreadEvent& event)
{
    event.Skip();
    const std::optional<DeviceEvent> device = payloadOf<DeviceEvent>(event);
    if (!device)
        return;
    std::lock_guard<std::mutex> guard(connectionStatesLock);
    const auto found = connectionStates.find(device->connectionId);
    // Device events for a connection with no record are dropped.
    if (found == connectionStates.end())
        return;
    ConnectionState& record = *found->second;
    storeDeviceEvent(record, *device);
    if (!isOffered(*device))
        return;
    // A device some client has bound is no longer awaited: its first entry leaves the list. A free
    // one loses its gathered COM port names before the handler hears of it.
    if (isBoundBySomeClient(*device)) {
        awaited.removeFirst(device->deviceId());
    } else {
        record.comPortNames.erase(device->address);
        onDeviceFree(record, *device);
    }
}

void DeviceRecords::storeDeviceEvent(ConnectionState& record, const DeviceEvent& device)
{
    // A gone device's COM port names are erased only when the device was in the table.
    if (device.state != kDeviceGone)
        record.devices.store(device);
    else if (record.devices.erase(device.address))
        record.comPortNames.erase(device.address);
}

void DeviceRecords::handleDeviceBusy(wxThreadEvent& event)
{
    const auto device = payloadOf<QualifiedAddressPayload>(event);
    if (!device)
        return;
    // The server's answer to the use request.
    asked.use.removeFirst(device->deviceId());
    // Each busy report adds an entry, so a device may be listed twice; handleDeviceState removes
    // one per bound report.
    awaited.add(*device);
}

void DeviceRecords::handleIgnoreDeviceRequest(wxThreadEvent& event)
{
    // Forwarded unchanged; without Skip the request goes no further.
    if (const auto request = payloadOf<IgnoreDevicePayload>(event))
        postPayloadEvent(EVT_IGNORE_DEVICE, *request);
}

void DeviceRecords::handleOsDeviceBound(wxThreadEvent& event)
{
    event.Skip();
    const auto bound = payloadOf<OsDeviceBoundEventPayload>(event);
    if (!bound)
        return;
    std::lock_guard<std::mutex> guard(connectionStatesLock);
    const auto found = connectionStates.find(bound->connectionId);
    if (found == connectionStates.end())
        return;
    auto& names = found->second->comPortNames;
    const auto known = names.find(bound->address);
    // The first bound name is stored as it stands; later ones go through withSerialDeviceName.
    if (known == names.end())
        names.emplace(bound->address, bound->localDevice);
    else
        known->second = withSerialDeviceName(known->second, bound->localDevice);
}

// Devices held by other clients are named too: their server decides whether to let go.
void DeviceRecords::handleStopUsingAll(wxThreadEvent& event)
{
    const auto selectionText = payloadOf<StringPayload>(event);
    if (!selectionText)
        return;
    const ServerSelection selection(selectionText->string);
    std::lock_guard<std::mutex> guard(connectionStatesLock);
    for (const auto& [connectionId, record] : connectionStates) {
        // The selection is matched against the connection's latest state event.
        if (!selection.selects(*record->lastEvent))
            continue;
        for (const DeviceEvent& device : record->devices) {
            if (!isOffered(device))
                continue;
            postPayloadEvent(EVT_PERFORM_STOP_USING_DEVICE, QualifiedAddressPayload(device.deviceId()));
        }
    }
}

void DeviceRecords::handleStopUsingAllLocal(wxThreadEvent&)
{
    std::lock_guard<std::mutex> guard(connectionStatesLock);
    for (const auto& [connectionId, record] : connectionStates) {
        for (const DeviceEvent& device : record->devices) {
            // Only devices this client holds are asked to stop.
            if (!isOffered(device) || !isBoundByThisClient(device))
                continue;
            postPayloadEvent(EVT_PERFORM_STOP_USING_DEVICE, QualifiedAddressPayload(device.deviceId()));
        }
    }
}

std::optional<DeviceDescription> DeviceRecords::findDeviceDescription(DeviceId device) const
{
    std::lock_guard<std::mutex> guard(connectionStatesLock);
    // Null when the device is not in any record.
    const DeviceEvent* found = findDevice(connectionStates, device).device;
    if (found == nullptr)
        return std::nullopt;
    // The caller may be on another thread.
    return DeviceDescription{found->deviceSerial.Clone(), found->idVendor, found->idProduct};
}

std::optional<DeviceHubDetails> DeviceRecords::findDeviceDetails(DeviceId device) const
{
    std::lock_guard<std::mutex> guard(connectionStatesLock);
    const DeviceEvent* found = findDevice(connectionStates, device).device;
    if (found == nullptr)
        return std::nullopt;
    // All fields are copied out while the lock is held, since the record may be erased once it is
    // released.
    return DeviceHubDetails{found->parentHubAddress, found->parentHubContainerID, found->parentHubContainerIDPrefix,
                            found->parentHubPort};
}
