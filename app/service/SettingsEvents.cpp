/*
 * Handles settings events on the main thread through the handlers that bindEventHandlers attaches.
 * Each one updates a stored setting or the shared trace switch and then posts further events
 * rather than acting itself. The lookup switches all go through flipLookupSwitch, which pairs each
 * stored flag with start or stop controls for the named services. A rename reads the device
 * records inside withRecords and posts a nickname request. The install check posts either an error
 * message or an exit request.
 */
#include "app/service/SettingsEvents.h"

#include <wx/log.h>

#include "app/Application.h"
#include "app/EventPayloads.h"
#include "app/MessageTexts.h"
#include "app/SerializablePayloads.h"
#include "app/service/DeviceRecords.h"
#include "net/LookupService.h"

namespace {

constexpr const char* kTraceOn = "traceMsgs=on";
constexpr const char* kTraceOff = "traceMsgs=off";

// A nickname that belongs to the address rather than to the device that sits there.
constexpr std::uint16_t kAnyId = 0xFFFF;

// Asks the lookup service called `service` to start or stop; the receiver matches it by that name.
void postLookupControl(const char* service, std::int32_t state)
{
    LookupStateControlEvent control;
    control.name = service;
    control.state = state;
    postPayloadEvent(EVT_LOOKUP_STATE_CONTROL, control);
}

} // namespace

SettingsEvents::SettingsEvents(Context context) : context(std::move(context)) {}

void SettingsEvents::bindEventHandlers(bool bind)
{
    static const EventBinding<SettingsEvents> bindings[] = {
        {EVT_TOGGLE_AUTO_FIND, &SettingsEvents::handleToggleAutoFind},
        {EVT_APPLY_AUTO_FIND, &SettingsEvents::handleApplyAutoFind},
        {EVT_SET_REVERSE_LOOKUP, &SettingsEvents::handleSetReverseLookup},
        {EVT_SET_SSL_REVERSE_LOOKUP, &SettingsEvents::handleSetSslReverseLookup},
        {EVT_SET_TRACE_MESSAGES, &SettingsEvents::handleSetTraceMessages},
        {EVT_DEVICE_RENAME, &SettingsEvents::handleDeviceRename},
        {EVT_INSTALL_SERVICE_CHECK, &SettingsEvents::handleInstallServiceCheck},
    };
    if (bind)
        events.bind(this, bindings);
    else
        events.unbind();
}

void SettingsEvents::flipLookupSwitch(const settings::BoolSetting& setting, bool defaultValue,
                                      std::initializer_list<const char*> services)
{
    // The value before the flip decides the control: a stored true is written as false and kStop
    // goes to every listed service; an unset setting flips from `defaultValue`.
    const bool wasOn = context.application.readSetting(setting, defaultValue);
    context.application.writeSetting(setting, !wasOn);
    for (const char* service : services)
        postLookupControl(service, wasOn ? LookupStateControlEvent::kStop : LookupStateControlEvent::kStart);
}

void SettingsEvents::handleToggleAutoFind(wxThreadEvent&)
{
    flipLookupSwitch(settings::autoFind, context.application.autoFindDefault(),
                     {lookupName::bonjour, lookupName::bonjourSsl});
}

void SettingsEvents::handleApplyAutoFind(wxThreadEvent&)
{
    // Unlike the toggle, this always ends with discovery off and stops both services, whatever the
    // stored value was.
    context.application.writeSetting(settings::autoFind, false);
    postLookupControl(lookupName::bonjour, LookupStateControlEvent::kStop);
    postLookupControl(lookupName::bonjourSsl, LookupStateControlEvent::kStop);
}

void SettingsEvents::handleSetReverseLookup(wxThreadEvent&)
{
    flipLookupSwitch(settings::reverseLookup, settings::reverseLookup.defaultValue, {lookupName::reverse});
}

void SettingsEvents::handleSetSslReverseLookup(wxThreadEvent&)
{
    flipLookupSwitch(settings::sslReverseLookup, settings::sslReverseLookup.defaultValue, {lookupName::sslReverse});
}

// Only the two exact texts switch; anything else leaves tracing as it is.
void SettingsEvents::handleSetTraceMessages(wxThreadEvent& event)
{
    const wxString text = event.GetString();
    if (text == kTraceOn)
        context.traceMessages = true;
    else if (text == kTraceOff)
        context.traceMessages = false;
}

void SettingsEvents::handleDeviceRename(wxThreadEvent& event)
{
    auto rename = payloadOf<AddressConnIdStringPayload>(event);
    if (!rename)
        return;
    Application& application = context.application;
    // The device pointer is used only inside this callback; an unknown device id posts nothing.
    context.records.withRecords([&](const ConnectionStates& records) {
        const DeviceEvent* device = findDevice(records, rename->deviceId()).device;
        if (device == nullptr)
            return;
        SetDeviceNicknamePayload nickname(rename->deviceId());
        // Clone gives the posted payload a string of its own rather than one sharing the event's
        // buffer.
        nickname.nickname = rename->string.Clone();
        // By address, vendor and product are kAnyId and the serial stays unset; otherwise they are
        // the device's, and the serial is added only when qualifyNicknameBySerial is on.
        if (application.readSetting(settings::qualifyNicknameByAddress)) {
            nickname.idVendor = kAnyId;
            nickname.idProduct = kAnyId;
        } else {
            nickname.idVendor = device->idVendor;
            nickname.idProduct = device->idProduct;
            if (application.readSetting(settings::qualifyNicknameBySerial))
                nickname.deviceSerial = device->deviceSerial.Clone();
        }
        postPayloadEvent(EVT_SET_DEVICE_NICKNAME, nickname);
    });
}

void SettingsEvents::handleInstallServiceCheck(wxThreadEvent&)
{
    // While any device is in use the client does not quit and shows the busy message instead.
    if (context.devicesInUse() > 0) {
        postPayloadEvent(EVT_MESSAGE_BOX,
                         MessageBoxEvent(translate("INSTALL_SERVICE_BUSY_USING_MSG"), MessageBoxEvent::kErrorStyle));
        return;
    }
    postPayloadEvent(EVT_APP_EXIT_REQUEST, AppExitRequestPayload{});
}
