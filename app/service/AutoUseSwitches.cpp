/*
 * Handles the events that switch auto-use settings. A toggle for a server or a device looks its
 * target up in the records and posts a set event carrying the server's and the device's fields.
 * The set handler flips the setting and, when it turned on, asks AutoUse for the free devices it
 * selects. bindEventHandlers connects every handler through one static table. Clearing deletes the
 * whole group only when the payload's text is "*".
 */
#include "app/service/AutoUseSwitches.h"

#include "app/Application.h"
#include "app/AutoUseKeys.h"
#include "app/ConnectionStateBits.h"
#include "app/EventPayloads.h"
#include "app/SerializablePayloads.h"
#include "app/ServerKey.h"
#include "app/service/AutoUse.h"
#include "app/service/DeviceRecords.h"

namespace {

// What AUTO USE CLEAR ALL sends: every setting goes.
const char kClearEverySetting[] = "*";

ConnectionEvent serverOf(const ToggleAutoUsePayload& payload)
{
    // Only the payload's three server fields are filled; the rest of the event keeps its defaults.
    ConnectionEvent server;
    server.serverName = payload.serverName;
    server.serverSerial = payload.serverSerial;
    server.interfaceName = payload.serverInterfaceName;
    return server;
}

DeviceEvent deviceOf(const ToggleAutoUsePayload& payload)
{
    // Product and vendor are copied from the payload, beside what the device id constructor sets.
    DeviceEvent device(payload.deviceId());
    device.idProduct = payload.idProduct;
    device.idVendor = payload.idVendor;
    return device;
}

} // namespace

AutoUseSwitches::AutoUseSwitches(Application& application, DeviceRecords& records, AutoUse& autoUse,
                                 ServerKeyBuilder serverKey)
    : application(application), records(records), autoUse(autoUse), serverKey(std::move(serverKey))
{
}

void AutoUseSwitches::bindEventHandlers(bool bind)
{
    // A static table, built once and shared by every instance.
    static const EventBinding<AutoUseSwitches> bindings[] = {
        {EVT_TOGGLE_AUTO_USE_ALL, &AutoUseSwitches::handleToggleAutoUseAll},
        {EVT_AUTO_USE_HUB_SET, &AutoUseSwitches::handleAutoUseHubSet},
        {EVT_AUTO_USE_DEVICE_PORT_SET, &AutoUseSwitches::handleAutoUseDevicePortSet},
        {EVT_AUTO_USE_DEVICE_SET, &AutoUseSwitches::handleAutoUseDeviceSet},
        {EVT_AUTO_USE_PORT_SET, &AutoUseSwitches::handleAutoUsePortSet},
        {EVT_TOGGLE_AUTO_USE_DEVICE_PORT, &AutoUseSwitches::handleToggleAutoUseDevicePort},
        {EVT_TOGGLE_AUTO_USE_DEVICE, &AutoUseSwitches::handleToggleAutoUseDevice},
        {EVT_TOGGLE_AUTO_USE_HUB, &AutoUseSwitches::handleToggleAutoUseHub},
        {EVT_TOGGLE_AUTO_USE_PORT, &AutoUseSwitches::handleToggleAutoUsePort},
        {EVT_CLEAR_AUTO_USE, &AutoUseSwitches::handleClearAutoUse},
    };
    if (bind)
        events.bind(this, bindings);
    else
        events.unbind();
}

// Switching off asks for nothing and leaves devices in use alone.
void AutoUseSwitches::handleToggleAutoUseAll(wxThreadEvent&)
{
    // Devices are asked for only when the toggle left the flag on.
    if (!toggleConfigFlag(application, settings::autoShareAll.path))
        return;
    // Walks every record's devices under the records' lock; devices bound by any client are
    // skipped, and the rest are asked for at once or after the auto-use delay.
    records.withRecords([&](const ConnectionStates& states) {
        for (const auto& [connectionId, record] : states) {
            for (const DeviceEvent& device : record->devices) {
                if (!isBoundBySomeClient(device))
                    autoUse.useLaterOrNow(device.deviceId());
            }
        }
    });
}

void AutoUseSwitches::handleToggleAutoUseHub(wxThreadEvent& event)
{
    // The first record whose last event has this server name supplies the serial and interface,
    // and later records of that name are not looked at; with no match nothing is posted.
    const wxString serverName = event.GetString();
    records.withRecords([&](const ConnectionStates& states) {
        for (const auto& [connectionId, record] : states) {
            const ConnectionEvent& server = *record->lastEvent;
            if (server.serverName != serverName)
                continue;
            ToggleAutoUsePayload payload;
            payload.serverSerial = server.serverSerial;
            payload.serverName = server.serverName;
            payload.serverInterfaceName = server.interfaceName;
            // The setting itself is switched only in handleAutoUseHubSet, when this event arrives.
            postPayloadEvent(EVT_AUTO_USE_HUB_SET, payload);
            return;
        }
    });
}

// A record is the payload's server when both have the same server key, so the devices asked
// for are those that the switched key selects.
void AutoUseSwitches::handleAutoUseHubSet(wxThreadEvent& event)
{
    const auto payload = payloadOf<ToggleAutoUsePayload>(event);
    // An event without this payload is ignored.
    if (!payload)
        return;
    const wxString key = serverKey(serverOf(*payload));
    // With the server's flag left off after the toggle, no device is asked for.
    if (!toggleConfigFlag(application, settingKey(settings::autoShareServer, key)))
        return;
    records.withRecords([&](const ConnectionStates& states) {
        for (const auto& [connectionId, record] : states) {
            // Several records can share one key, and each of their devices is considered.
            if (serverKey(*record->lastEvent) != key)
                continue;
            for (const DeviceEvent& device : record->devices) {
                if (!isBoundBySomeClient(device))
                    autoUse.useLaterOrNow(device.deviceId());
            }
        }
    });
}

void AutoUseSwitches::postToggleAutoUse(DeviceId wanted, int eventId)
{
    records.withRecords([&](const ConnectionStates& states) {
        // findDevice searches every record; a device with no record posts nothing.
        const FoundDevice found = findDevice(states, wanted);
        if (!found)
            return;
        const DeviceEvent& device = *found.device;
        ToggleAutoUsePayload payload(device.deviceId());
        payload.serverSerial = device.serverSerial;
        payload.serverName = found.record->lastEvent->serverName;
        payload.serverInterfaceName = found.record->lastEvent->interfaceName;
        payload.idProduct = device.idProduct;
        payload.idVendor = device.idVendor;
        // The state goes along so that the set handler can skip a bound device without a second
        // lookup.
        payload.state = device.state;
        postPayloadEvent(eventId, payload);
    });
}

void AutoUseSwitches::toggleForDevice(wxThreadEvent& event, int setEventId)
{
    // An event without a qualified address payload is ignored.
    if (const auto device = payloadOf<QualifiedAddressPayload>(event))
        postToggleAutoUse(device->deviceId(), setEventId);
}

void AutoUseSwitches::handleToggleAutoUseDevicePort(wxThreadEvent& event)
{
    toggleForDevice(event, EVT_AUTO_USE_DEVICE_PORT_SET);
}

void AutoUseSwitches::handleToggleAutoUseDevice(wxThreadEvent& event)
{
    toggleForDevice(event, EVT_AUTO_USE_DEVICE_SET);
}

void AutoUseSwitches::handleToggleAutoUsePort(wxThreadEvent& event)
{
    toggleForDevice(event, EVT_AUTO_USE_PORT_SET);
}

void AutoUseSwitches::handleAutoUseDevicePortSet(wxThreadEvent& event)
{
    switchDeviceForm(event, AutoUseKeys::devicePort);
}

void AutoUseSwitches::handleAutoUseDeviceSet(wxThreadEvent& event)
{
    switchDeviceForm(event, AutoUseKeys::device);
}

void AutoUseSwitches::handleAutoUsePortSet(wxThreadEvent& event)
{
    switchDeviceForm(event, AutoUseKeys::port);
}

// One device form at a time: the other two are written "0" whatever the new value, while the
// server key and "/AutoShare/All" stay as they are.
void AutoUseSwitches::switchDeviceForm(wxThreadEvent& event, std::size_t form)
{
    const auto payload = payloadOf<ToggleAutoUsePayload>(event);
    if (!payload)
        return;
    const AutoUseKeys keys(serverKey(serverOf(*payload)), deviceOf(*payload));
    // on is the flag's value after the toggle.
    const bool on = toggleConfigFlag(application, keys.keys[form]);
    // Only a device unbound when the toggle was posted is asked for.
    if (on && (payload->state & kDeviceBoundBit) == 0)
        autoUse.useLaterOrNow(payload->deviceId());
    // Switching the port form writes "0" to the device-port and device keys, whether the port form
    // went on or off.
    for (const std::size_t other : {AutoUseKeys::devicePort, AutoUseKeys::device, AutoUseKeys::port}) {
        if (other != form)
            setFlag(application, keys.keys[other], false);
    }
}

void AutoUseSwitches::handleClearAutoUse(wxThreadEvent& event)
{
    const auto payload = payloadOf<ClearAutoUsePayload>(event);
    // Any other text leaves every setting as it is; "*" removes the whole "/AutoShare" group,
    // "All" and each server and device key included.
    if (payload && payload->text == kClearEverySetting)
        application.configDeleteGroup(settings::autoShareGroup.path);
}
