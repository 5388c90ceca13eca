#include "app/service/SettingsEvents.h"

#include <wx/log.h>

#include "app/Application.h"
#include "app/EventPayloads.h"
#include "app/MessageTexts.h"
#include "app/SerializablePayloads.h"
#include "app/service/DeviceRecords.h"

namespace {

constexpr const char* kAutoFindKey = "/General/AutoFind";
constexpr const char* kReverseLookupKey = "/General/ReverseLookup";
constexpr const char* kSslReverseLookupKey = "/General/SSLReverseLookup";
constexpr const char* kQualifyByAddressKey = "/General/QualifyNicknameByAddress";
constexpr const char* kQualifyBySerialKey = "/General/QualifyNicknameBySerial";

constexpr const char* kBonjour = "Bonjour";
constexpr const char* kBonjourSsl = "Bonjour SSL";
constexpr const char* kReverse = "Reverse";
constexpr const char* kSslReverse = "SSLReverse";

constexpr const char* kTraceOn = "traceMsgs=on";
constexpr const char* kTraceOff = "traceMsgs=off";

// A nickname that belongs to the address rather than to the device that sits there.
constexpr std::uint16_t kAnyId = 0xFFFF;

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

void SettingsEvents::flipLookupSwitch(const char* key, bool defaultValue, std::initializer_list<const char*> services)
{
    const bool wasOn = context.application.configReadBool(key, defaultValue);
    context.application.configWriteBool(key, !wasOn);
    for (const char* service : services)
        postLookupControl(service, wasOn ? LookupStateControlEvent::kStop : LookupStateControlEvent::kStart);
}

void SettingsEvents::handleToggleAutoFind(wxThreadEvent&)
{
    flipLookupSwitch(kAutoFindKey, context.application.autoFindDefault(), {kBonjour, kBonjourSsl});
}

void SettingsEvents::handleApplyAutoFind(wxThreadEvent&)
{
    context.application.configWriteBool(kAutoFindKey, false);
    postLookupControl(kBonjour, LookupStateControlEvent::kStop);
    postLookupControl(kBonjourSsl, LookupStateControlEvent::kStop);
}

void SettingsEvents::handleSetReverseLookup(wxThreadEvent&)
{
    flipLookupSwitch(kReverseLookupKey, false, {kReverse});
}

void SettingsEvents::handleSetSslReverseLookup(wxThreadEvent&)
{
    flipLookupSwitch(kSslReverseLookupKey, false, {kSslReverse});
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
    context.records.withRecords([&](const ConnectionStates& records) {
        const DeviceEvent* device = findDevice(records, rename->deviceId()).device;
        if (device == nullptr)
            return;
        SetDeviceNicknamePayload nickname;
        nickname.address = rename->address;
        nickname.connectionId = rename->connectionId;
        nickname.nickname = rename->string.Clone();
        if (application.configReadBool(kQualifyByAddressKey, false)) {
            nickname.idVendor = kAnyId;
            nickname.idProduct = kAnyId;
        } else {
            nickname.idVendor = device->idVendor;
            nickname.idProduct = device->idProduct;
            if (application.configReadBool(kQualifyBySerialKey, true))
                nickname.deviceSerial = device->deviceSerial.Clone();
        }
        postPayloadEvent(EVT_SET_DEVICE_NICKNAME, nickname);
    });
}

void SettingsEvents::handleInstallServiceCheck(wxThreadEvent&)
{
    if (context.devicesInUse() > 0) {
        postPayloadEvent(EVT_MESSAGE_BOX,
                         MessageBoxEvent(translate("INSTALL_SERVICE_BUSY_USING_MSG"), MessageBoxEvent::kErrorStyle));
        return;
    }
    postPayloadEvent(EVT_APP_EXIT_REQUEST, AppExitRequestPayload{});
}
