#include "app/service/DeviceCommands.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "app/Application.h"
#include "app/EventPayloads.h"
#include "app/Log.h"
#include "app/SerializablePayloads.h"
#include "app/service/DeviceRecords.h"

namespace {

// The second half of a power cycle comes this long after the first.
constexpr auto kPowerCycleOffTime = std::chrono::seconds(2);
// At exit the servers have this long to answer the power-ons, before the connections close.
constexpr auto kExitAnswerWait = std::chrono::seconds(2);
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

DeviceCommands::DeviceCommands(Application& application, DeviceRecords& records, ActionTimer& timer,
                               std::function<void()> ensureClientDriver)
    : application(application), records(records), timer(timer), ensureClientDriver(std::move(ensureClientDriver))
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

void DeviceCommands::requestPortPower(DeviceId device, bool on)
{
    PortPowerControlPayload payload(device);
    payload.on = on ? 1 : 0;
    {
        std::lock_guard<std::mutex> guard(answersLock);
        ++unanswered[device];
    }
    postPayloadEvent(EVT_PORT_POWER_CONTROL, payload);
}

// A port left off at exit would stay off: the power-ons go out now, and the exit goes on
// once they have reached their servers, which their answers show.
void DeviceCommands::finishPowerCycles(std::function<void()> then)
{
    exiting = true;
    const std::vector<DeviceId> devices = timer.takePending(DelayedAction::powerOn);
    if (devices.empty()) {
        then();
        return;
    }
    {
        std::lock_guard<std::mutex> guard(answersLock);
        afterAnswers = std::move(then);
        exitPowerOns = devices;
    }
    for (const DeviceId device : devices)
        requestPortPower(device, true);
    if (!timer.schedule(DelayedAction::powerOnAnswers, DeviceId{}, kExitAnswerWait, [this] { endAnswerWait(); }))
        endAnswerWait();
}

void DeviceCommands::noteAnswer(DeviceId device)
{
    bool allAnswered = false;
    {
        std::lock_guard<std::mutex> guard(answersLock);
        const auto count = unanswered.find(device);
        if (count != unanswered.end() && --count->second <= 0)
            unanswered.erase(count);
        allAnswered = afterAnswers && std::none_of(exitPowerOns.begin(), exitPowerOns.end(),
                                                   [this](DeviceId on) { return unanswered.count(on) != 0; });
    }
    if (allAnswered) {
        timer.cancel(DelayedAction::powerOnAnswers, DeviceId{});
        endAnswerWait();
    }
}

// Runs the exit's next step once, whichever comes first: the last answer or the time-out.
void DeviceCommands::endAnswerWait()
{
    std::function<void()> then;
    {
        std::lock_guard<std::mutex> guard(answersLock);
        then = std::exchange(afterAnswers, nullptr);
    }
    if (then)
        then();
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
        if (const DeviceEvent* device = record->devices.find(command->address))
            postDeviceCommand(command->string, *device);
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
        requestPortPower(device.deviceId(), text == "port=on");
        return;
    }
    const bool hookText = isHookText(text);
    const std::optional<wxString> filled = substitutePlaceholders(text, device, hookText);
    if (!filled) {
        QN_LOG_WITHIN(refusedHooks,
                      "Client hook %s refused: the server serial of the device is not plain text", hookNameOf(text));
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
        QN_LOG_WITHIN(refusedHooks, "Client hook %s refused: a hook name holds no \"/\" or \"..\"", name);
        return;
    }
    const wxString key = isHookText(name) ? settingKey(settings::clientHookGroup, name) : name;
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
    // Once the exit has begun, a second half would come after the connections have gone.
    if (exiting)
        return;
    const DeviceId device = port->deviceId();
    // Without its second half the cycle would leave the port off, so it does not start.
    if (!timer.schedule(DelayedAction::powerOn, device, kPowerCycleOffTime, [this, device] {
            requestPortPower(device, true);
        }))
        return;
    requestPortPower(device, false);
}

void DeviceCommands::handlePortPowerControlAck(wxThreadEvent& event)
{
    const auto ack = payloadOf<PortPowerControlAckPayload>(event);
    if (!ack)
        return;
    if (ack->result != 0)
        QN_LOG_WITHIN(portPowerErrors,
                      "Error %d switching port power, please see server log for more details", int(ack->result));
    noteAnswer(ack->deviceId());
}
