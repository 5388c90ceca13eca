#include "app/service/DeviceCommands.h"

#include <wx/log.h>

#include "app/Application.h"
#include "app/EventPayloads.h"
#include "app/SerializablePayloads.h"
#include "app/service/DeviceRecords.h"

namespace {

// The second half of a power cycle comes this long after the first.
constexpr std::int32_t kPowerCycleOffSeconds = 2;
// A hook with this command is removed.
const char kRemoveHook[] = "REMOVE";

// The words of a CUSTOM EVENT that become requests for the device's port, in the order they
// are compared.
struct PortWord {
    const char* text;
    int eventId;
};
constexpr PortWord kPortWords[] = {
    {"power_cycle_port", EVT_POWER_CYCLE_PORT},
    {"claim_port", EVT_CLAIM_PORT},
    {"release_port", EVT_RELEASE_PORT},
    {"autoprobe_off", EVT_AUTOPROBE_OFF},
    {"autoprobe_on", EVT_AUTOPROBE_ON},
};

void postPortPower(DeviceId device, bool on)
{
    PortPowerControlPayload payload;
    payload.address = device.address;
    payload.connectionId = device.connectionId;
    payload.on = on ? 1 : 0;
    postPayloadEvent(EVT_PORT_POWER_CONTROL, payload);
}

bool isHookText(const wxString& text)
{
    return text.Upper().StartsWith("ONCLIENT");
}

// A value that the shell reads as one plain word.
bool isPlainValue(const wxString& value)
{
    if (value.empty())
        return false;
    for (const wxUniChar c : value) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '_' || c == ':' || c == '-';
        if (!plain)
            return false;
    }
    return true;
}

wxString hookNameOf(const wxString& text)
{
    return text.BeforeFirst('=');
}

} // namespace

std::optional<wxString> substitutePlaceholders(const wxString& text, const DeviceEvent& device, bool hookText)
{
    wxString filled = text;
    filled.Replace("$VENDOR_ID$", wxString::Format("%04x", unsigned(device.idVendor)));
    filled.Replace("$PRODUCT_ID$", wxString::Format("%04x", unsigned(device.idProduct)));
    if (!hookText)
        return filled;
    // The serial comes from the server, and a hook's command goes to the shell as it stands.
    if (filled.Contains("$SERVER_SERIAL$") && !isPlainValue(device.serverSerial))
        return std::nullopt;
    filled.Replace("$ADDRESS$", wxString::Format("%u", unsigned(device.address)));
    filled.Replace("$SERVER_SERIAL$", device.serverSerial);
    return filled;
}

DeviceCommands::DeviceCommands(Application& application, DeviceRecords& records,
                               std::function<void()> ensureClientDriver)
    : application(application), records(records), ensureClientDriver(std::move(ensureClientDriver))
{
}

void DeviceCommands::bindEventHandlers(bool bind)
{
    static const EventBinding<DeviceCommands> bindings[] = {
        {EVT_SET_CLIENT_DEVICE_HOOK, &DeviceCommands::handleSetClientDeviceHook},
        {EVT_CUSTOM_COMMAND, &DeviceCommands::handleCustomCommand},
        {EVT_CUSTOM_EVENT, &DeviceCommands::handleCustomEvent},
        {EVT_POWER_CYCLE_PORT, &DeviceCommands::handlePowerCyclePort},
        {EVT_PORT_POWER_CONTROL_ACK, &DeviceCommands::handlePortPowerControlAck},
    };
    if (bind)
        events.bind(this, bindings);
    else
        events.unbind();
}

void DeviceCommands::stopPowerCycles()
{
    powerOnPosts.stopAll();
}

void DeviceCommands::handleCustomEvent(wxThreadEvent& event)
{
    event.Skip();
    const auto command = payloadOf<AddressConnIdStringPayload>(event);
    if (!command)
        return;
    records.withRecords([&](const ConnectionStates& states) {
        const ConnectionState* record = findRecord(states, command->connectionId);
        if (record == nullptr)
            return;
        for (const DeviceEvent& device : record->devices) {
            if (device.deviceId() == command->deviceId())
                postDeviceCommand(command->string, device);
        }
    });
}

void DeviceCommands::postDeviceCommand(const wxString& text, const DeviceEvent& device)
{
    for (const PortWord& word : kPortWords) {
        if (text == word.text) {
            postPayloadEvent(word.eventId, QualifiedAddressPayload(device.deviceId()));
            return;
        }
    }
    if (text == "port=on" || text == "port=off") {
        postPortPower(device.deviceId(), text == "port=on");
        return;
    }
    const bool hookText = isHookText(text);
    const std::optional<wxString> filled = substitutePlaceholders(text, device, hookText);
    if (!filled) {
        wxLogWarning("Client hook %s refused: the server serial of the device is not plain text",
                     hookNameOf(text));
        return;
    }
    postPayloadEvent(hookText ? EVT_SET_CLIENT_DEVICE_HOOK : EVT_SET_SERVER_DEVICE_EVENT,
                     AddressConnIdStringPayload(device.deviceId(), *filled));
}

// The text is name=command; a name of the "onClient" kind is a hook under "/Events/".
void DeviceCommands::handleSetClientDeviceHook(wxThreadEvent& event)
{
    const auto hook = payloadOf<AddressConnIdStringPayload>(event);
    if (!hook || !hook->string.Contains("="))
        return;
    const wxString name = hookNameOf(hook->string);
    const wxString command = hook->string.AfterFirst('=');
    if (name.empty())
        return;
    // The name may only pick an entry, never another group or a path outside it.
    if (name.Contains("/") || name.Contains("..")) {
        wxLogWarning("Client hook %s refused: a hook name holds no \"/\" or \"..\"", name);
        return;
    }
    const wxString key = isHookText(name) ? "/Events/" + name : name;
    if (command == kRemoveHook)
        application.configDeleteEntry(key);
    else
        application.configWriteString(key, command);
}

void DeviceCommands::handleCustomCommand(wxThreadEvent& event)
{
    event.Skip();
    const auto command = payloadOf<StringPayload>(event);
    if (!command)
        return;
    const wxString upper = command->string.Upper();
    const wxString rest = command->string.AfterFirst(',');
    if (upper.StartsWith("DRIVER,")) {
        if (rest.empty())
            return;
        ensureClientDriver();
        postTextEvent(EVT_DRIVER_COMMAND, rest);
    } else if (upper.StartsWith("USER,")) {
        if (!rest.empty())
            postTextEvent(EVT_SET_TRACE_MESSAGES, rest);
    }
}

void DeviceCommands::handlePowerCyclePort(wxThreadEvent& event)
{
    const auto port = payloadOf<QualifiedAddressPayload>(event);
    if (!port)
        return;
    const DeviceId device = port->deviceId();
    postPortPower(device, false);
    powerOnPosts.start(kPowerCycleOffSeconds, [device] { postPortPower(device, true); });
}

void DeviceCommands::handlePortPowerControlAck(wxThreadEvent& event)
{
    const auto ack = payloadOf<PortPowerControlAckPayload>(event);
    if (ack && ack->result != 0)
        wxLogError("Error %d switching port power, please see server log for more details", int(ack->result));
}
