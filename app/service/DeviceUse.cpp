#include "app/service/DeviceUse.h"

#include <algorithm>
#include <mutex>
#include <wx/thread.h>

#include "app/Application.h"
#include "app/AutoUseKeys.h"
#include "app/ConnectionStateBits.h"
#include "app/Log.h"
#include "app/MessageTexts.h"
#include "app/SerializablePayloads.h"
#include "app/ServerKey.h"
#include "app/ThreadEvents.h"
#include "app/service/AutoUse.h"
#include "app/service/AutoUseVerdict.h"
#include "app/service/ClientHooks.h"
#include "app/service/DeviceRecords.h"
#include "app/service/SavedPasswords.h"

namespace {

// A saved password refused again this soon after it was sent is taken as wrong.
constexpr std::int64_t kPresavedPasswordRetryMilliseconds = 2000;

// The texts that say which auto-use setting a failed bind switched off, by form.
const char* const kAutoUseOffTexts[AutoUseKeys::formCount] = {
    "AUTO_USE_OFF_FOR_DEVICE_PORT", "AUTO_USE_OFF_FOR_DEVICE", "AUTO_USE_OFF_FOR_PORT",
    "AUTO_USE_OFF_FOR_HUB", "AUTO_USE_OFF",
};

void postMessageBox(const wxString& text)
{
    postPayloadEvent(EVT_MESSAGE_BOX_COALESCABLE, MessageBoxEvent(text, MessageBoxEvent::kErrorStyle));
}

void postDevicePasswordRequest(DeviceId device, bool refused)
{
    RequestDevicePasswordPayload request(device);
    request.refused = refused ? 1 : 0;
    postPayloadEvent(EVT_REQUEST_DEVICE_PASSWORD, request);
}

// The form that the failure's message names: the narrowest that was on.
std::size_t firstOn(const AutoUseKeys::On& on)
{
    return static_cast<std::size_t>(std::find(on.begin(), on.end(), true) - on.begin());
}

} // namespace

DeviceUse::DeviceUse(Context context) : context(std::move(context)) {}

DeviceUse::~DeviceUse()
{
    // The gate sits in a process-wide list that must not keep a dead entry.
    bindEventHandlers(false);
}

void DeviceUse::bindEventHandlers(bool bind)
{
    static const EventBinding<DeviceUse> bindings[] = {
        {EVT_REQUEST_USE_DEVICE, &DeviceUse::handleRequestUseDevice},
        {EVT_REQUEST_STOP_USING_DEVICE, &DeviceUse::handleRequestStopUsingDevice},
        {EVT_BIND_ACK, &DeviceUse::handleBindAck},
        {EVT_UNBIND_ACK, &DeviceUse::handleUnbindAck},
        {EVT_DEVICE_PASSWORD_REQUIRED, &DeviceUse::handleDevicePasswordRequired},
        {EVT_GET_SSL_PASSWORD, &DeviceUse::handleSynchronousGetPassword},
        {EVT_CONNECTION_STATE, &DeviceUse::handleConnectionState},
    };
    if (bind == events.bound())
        return;
    if (bind) {
        events.bind(this, bindings);
        wxEvtHandler::AddFilter(&requestWatch);
    } else {
        events.unbind();
        wxEvtHandler::RemoveFilter(&requestWatch);
    }
}

int DeviceUse::RequestWatch::FilterEvent(wxEvent& event)
{
    if (event.GetEventType() != wxEVT_THREAD || !wxThread::IsMain())
        return Event_Skip;
    auto& threadEvent = static_cast<wxThreadEvent&>(event);
    DeviceRecords& records = owner.context.records;
    switch (event.GetId()) {
    case EVT_USE_DEVICE_WITH_PASSWORD: {
        const auto use = payloadOf<AddressConnIdStringPayload>(threadEvent);
        if (!use || !owner.mayUseDevice())
            return Event_Processed;
        owner.noteRequest(records.useRequests(), use->deviceId());
        break;
    }
    case EVT_PERFORM_USE_DEVICE: {
        // The step after the before-bind hooks: the hooks took their time, so whether this
        // client may use the device is asked again.
        const auto use = payloadOf<QualifiedAddressPayload>(threadEvent);
        if (!use)
            break;
        if (!owner.mayUseDevice())
            return Event_Processed;
        owner.noteRequest(records.useRequests(), use->deviceId());
        break;
    }
    case EVT_PERFORM_STOP_USING_DEVICE:
        // A use still waiting for its answer is given up with it, as the driver gives it up.
        if (const auto release = payloadOf<QualifiedAddressPayload>(threadEvent)) {
            records.useRequests().removeFirst(release->deviceId());
            owner.noteRequest(records.releaseRequests(), release->deviceId());
        }
        break;
    default:
        break;
    }
    return Event_Skip;
}

// Only devices in the records are listed, so the lists stay as small as the records.
void DeviceUse::noteRequest(DeviceList<QualifiedAddressPayload>& requests, DeviceId device)
{
    if (requests.findFirst(device) == nullptr && hookTarget(device))
        requests.add(QualifiedAddressPayload(device));
}

std::optional<DeviceUse::HookTarget> DeviceUse::hookTarget(DeviceId device) const
{
    return context.records.withRecords([&](const ConnectionStates& records) -> std::optional<HookTarget> {
        const FoundDevice found = findDevice(records, device);
        if (!found)
            return std::nullopt;
        return HookTarget{context.serverKey(*found.record->lastEvent), *found.device};
    });
}

// Hooks run on the hook thread without the records' lock: a hook may take its time, and the
// main thread and the others need the records meanwhile.
void DeviceUse::runHooks(ClientHooks::Point point, DeviceId device, const std::optional<HookTarget>& target,
                         std::function<void()> then)
{
    std::vector<ClientHooks::Hook> hooks;
    if (target)
        hooks = context.hooks.configured(point, target->serverKey, target->device);
    context.hookThread.request({point, device, std::move(hooks), std::move(then)});
}

bool DeviceUse::mayUseDevice()
{
    if (!context.ensureClientDriver())
        return false;
    const bool refused = deviceInUse();
    if (refused)
        QN_LOG_WITHIN(refusedUses, "Please stop using the device first before trying to use another");
    return !refused;
}

// A device that the driver presents counts from its bind acknowledgement, before its
// server's state says it is ours, until its server no longer offers it: the presentation of
// a device that has left its server is about to end.
bool DeviceUse::deviceInUse() const
{
    const std::vector<DeviceId> presented = context.presentedDevices();
    const auto isPresented = [&](const DeviceEvent& device) {
        return std::ranges::find(presented, device.deviceId()) != presented.end();
    };
    return context.records.withRecords([&](const ConnectionStates& records) {
        for (const auto& [connectionId, record] : records) {
            for (const DeviceEvent& device : record->devices) {
                if (isOffered(device) && (isBoundByThisClient(device) || isPresented(device)))
                    return true;
            }
        }
        return false;
    });
}

void DeviceUse::handleRequestUseDevice(wxThreadEvent& event)
{
    const auto request = payloadOf<QualifiedAddressPayload>(event);
    if (!request || !mayUseDevice())
        return;
    const std::optional<HookTarget> target = hookTarget(request->deviceId());
    if (!target)
        return;
    // The server is asked only when the hooks have ended. A request for a device whose hooks
    // wait or run joins that run.
    const DeviceId device = request->deviceId();
    runHooks(ClientHooks::Point::beforeBind, device, target,
             [device] { postPayloadEvent(EVT_PERFORM_USE_DEVICE, QualifiedAddressPayload(device)); });
}

void DeviceUse::handleRequestStopUsingDevice(wxThreadEvent& event)
{
    const auto request = payloadOf<QualifiedAddressPayload>(event);
    if (!request)
        return;
    const bool releasing = context.records.withRecords([&](const ConnectionStates& records) {
        const FoundDevice found = findDevice(records, request->deviceId());
        if (!found || !isBoundByThisClient(*found.device))
            return context.mayReleaseAnyDevice();
        // A device given up by hand is not to come straight back by auto-use.
        const AutoUseKeys keys(context.serverKey(*found.record->lastEvent), *found.device);
        const auto on = keys.readOn(context.application);
        for (std::size_t form = 0; form < AutoUseKeys::formCount; ++form) {
            if (on[form])
                setFlag(context.application, keys.keys[form], false);
        }
        return true;
    });
    if (!releasing)
        return;
    const DeviceId device = request->deviceId();
    runHooks(ClientHooks::Point::beforeUnbind, device, hookTarget(device),
             [device] { postPayloadEvent(EVT_PERFORM_STOP_USING_DEVICE, QualifiedAddressPayload(device)); });
}

// The control interface completes its waiting USE command on the same event.
void DeviceUse::handleBindAck(wxThreadEvent& event)
{
    event.Skip();
    const auto ack = payloadOf<BindAckEvent>(event);
    if (!ack)
        return;
    // Whatever the result, the use request has its answer. A failure for a device that
    // answers none changes nothing: a server cannot make this client retry, send a saved
    // password or switch auto-use off for a device it never asked for.
    const bool asked = context.records.useRequests().removeFirst(ack->deviceId());
    // A device bound while another is presented has been handed back at once: it was never
    // used, so its after-bind hook does not run.
    if (ack->result == kBound)
        handleBindAckSucceeded(ack->deviceId(), asked && !ack->released);
    else if (asked || ack->address == 0)
        handleBindAckFailed(*ack);
}

// A server may send a bind acknowledgement nobody asked for: it runs no hook. A password
// that the server took is kept, whether or not the device is presented.
void DeviceUse::handleBindAckSucceeded(DeviceId bound, bool ours)
{
    if (bound.address == 0)
        return;
    // Nothing waits for the after-bind hook, the answer to the use request least of all.
    if (ours)
        runHooks(ClientHooks::Point::afterBind, bound, hookTarget(bound));
    context.records.withRecords([&](const ConnectionStates& records) {
        const ConnectionState* record = findRecord(records, bound.connectionId);
        auto& pending = context.records.pendingPasswords();
        const AddressConnIdStringPayload* given = pending.findFirst(bound);
        if (given == nullptr)
            return;
        const wxString deviceKey = record ? deviceKeyOf(*record, bound.address) : wxString();
        if (!deviceKey.empty())
            context.savedPasswords.add(SavedPasswords::Peer::of(*record->lastEvent, deviceKey), given->string);
        pending.removeFirst(bound);
    });
}

// A failed bind that answers no device has nothing to switch off.
void DeviceUse::handleBindAckFailed(const BindAckEvent& ack)
{
    if (ack.address == 0) {
        bindErrorsForNoDevice.gate([] { return wxString::Format(translate("ERROR_USING_DEVICE"), wxString()); },
                                   postMessageBox);
        return;
    }
    if (const std::optional<BindFailure> failure = settleAutoUse(ack))
        reportBindFailure(ack, *failure);
}

// Applies the verdict on the device's auto-use; nothing when auto-use tries again, since the
// failure is then not reported. The verdict's effects come after the records' lock is
// released, and the records are still as they were read: they change only in the handlers of
// the main thread, which this is too. The settings have a lock of their own, and a retry reads
// the records anew when it is due.
std::optional<DeviceUse::BindFailure> DeviceUse::settleAutoUse(const BindAckEvent& ack)
{
    const std::optional<FailedDevice> failed = failedDevice(ack);
    if (!failed)
        return BindFailure{};
    const AutoUseKeys keys(context.serverKey(failed->server), failed->device);
    const auto on = keys.readOn(context.application);
    const AutoUseVerdict verdict = judgeAutoUse(ack.result, on, failed->passwordSaved);
    if (verdict == AutoUseVerdict::keep)
        return BindFailure{};
    if (verdict == AutoUseVerdict::retry) {
        retryBind(ack, failed->server);
        return std::nullopt;
    }
    for (const AutoUseKeys::Form form : formsSwitchedOff(verdict))
        setFlag(context.application, keys.keys[form], false);
    return BindFailure{translate(kAutoUseOffTexts[firstOn(on)]), on[AutoUseKeys::server] || on[AutoUseKeys::all],
                       failed->server.host, failed->device.product};
}

std::optional<DeviceUse::FailedDevice> DeviceUse::failedDevice(const BindAckEvent& ack)
{
    return context.records.withRecords([&](const ConnectionStates& records) -> std::optional<FailedDevice> {
        const FoundDevice found = findDevice(records, ack.deviceId());
        if (!found)
            return std::nullopt;
        // A saved password is read only for a failure that asks for one.
        const bool passwordSaved =
            isPasswordResult(ack.result) && !findPresavedPassword(records, ack.deviceId()).empty();
        return FailedDevice{*found.record->lastEvent, *found.device, passwordSaved};
    });
}

void DeviceUse::retryBind(const BindAckEvent& ack, const ConnectionEvent& server)
{
    const std::int32_t delay = retryDelaySeconds(context.application);
    if (context.autoUse.startDelayedUse(DelayedAction::bindRetry, ack.deviceId(), delay))
        QN_LOG_MESSAGE("Retrying to use device at address %u on server %s (%s:%u), the previous bind "
                       "failed with an error (see server log)",
                       unsigned(ack.address), server.serverName, server.host, unsigned(server.port));
}

void DeviceUse::reportBindFailure(const BindAckEvent& ack, const BindFailure& failure)
{
    switch (ack.result) {
    case kServerError:
        // A server that fails every bind of a device it keeps asking for would show one box
        // for each.
        bindErrors.gate(
            ack.connectionId, [&] { return wxString::Format(translate("ERROR_USING_DEVICE"), failure.detail); },
            postMessageBox);
        break;
    case kNotAuthorised:
        if (!failure.serverWideOn)
            postMessageBox(translate("NOT_AUTHORIZED"));
        else
            QN_LOG_MESSAGE("%s", wxString::Format(translate("UNAUTHORIZED_AUTO_USE_HUB_DEVICE"), failure.host,
                                                  failure.product));
        break;
    case kPasswordRequired:
    case kPasswordRefused:
        sendPresavedPassword(ack.deviceId(), ack.result);
        break;
    default:
        break;
    }
}

// A saved password is sent once; refused again within a moment, it is forgotten and a
// front end is asked for one.
void DeviceUse::sendPresavedPassword(DeviceId device, std::int32_t result)
{
    const wxString password = context.records.withRecords([&](const ConnectionStates& records) {
        return findPresavedPassword(records, device);
    });
    const bool refused = result == kPasswordRefused;
    if (password.empty()) {
        postDevicePasswordRequest(device, refused);
        return;
    }
    auto& attempts = context.records.presavedPasswordAttempts();
    const std::int64_t now = context.nowMilliseconds();
    if (const PresavedPasswordAttempt* last = attempts.findFirst(device)) {
        const std::int64_t sentAt = last->sentAt;
        attempts.removeFirst(device);
        if (now - sentAt < kPresavedPasswordRetryMilliseconds) {
            postPayloadEvent(EVT_DEVICE_PASSWORD_REQUIRED, AddressConnIdStringPayload(device, wxString()));
            postDevicePasswordRequest(device, refused);
            return;
        }
    }
    attempts.add({device, now});
    postPayloadEvent(EVT_USE_DEVICE_WITH_PASSWORD, AddressConnIdStringPayload(device, password));
    QN_LOG_MESSAGE("Sending presaved password for device %u on connection %u", unsigned(device.address),
                   unsigned(device.connectionId));
}

void DeviceUse::handleUnbindAck(wxThreadEvent& event)
{
    const auto ack = payloadOf<UnbindAckEvent>(event);
    if (!ack)
        return;
    // The server took the device away from this client.
    constexpr std::int32_t kKicked = 2;
    const bool asked = context.records.releaseRequests().removeFirst(ack->deviceId());
    const bool held = context.records.withRecords([&](const ConnectionStates& records) {
        const DeviceEvent* device = findDevice(records, ack->deviceId()).device;
        if (device == nullptr || !isBoundByThisClient(*device))
            return false;
        if (ack->result == kKicked) {
            QN_LOG_WITHIN(kicks, "You were just kicked off '%s'", device->product);
            context.records.kickedDevices().add(QualifiedAddressPayload(ack->deviceId()));
        }
        return true;
    });
    // Only for a device of this client: a server cannot run the hook when it likes.
    if (asked || held)
        runHooks(ClientHooks::Point::afterUnbind, ack->deviceId(), hookTarget(ack->deviceId()));
}

// A connection that has gone takes its limits of lines with it.
void DeviceUse::handleConnectionState(wxThreadEvent& event)
{
    event.Skip();
    const auto connection = payloadOf<ConnectionEvent>(event);
    if (!connection || (connection->state & kConnectionActiveBits) != 0)
        return;
    bindErrors.forget(connection->connectionId);
    context.hookThread.forgetConnection(connection->connectionId);
}

void DeviceUse::handleDevicePasswordRequired(wxThreadEvent& event)
{
    const auto given = payloadOf<AddressConnIdStringPayload>(event);
    if (!given)
        return;
    auto& pending = context.records.pendingPasswords();
    if (!given->string.empty()) {
        // Kept until a bind of the device works.
        if (AddressConnIdStringPayload* entry = pending.findFirst(given->deviceId()))
            entry->string = given->string;
        else
            pending.add(*given);
        return;
    }
    if (given->address == 0 && given->connectionId == 0) {
        context.savedPasswords.clear();
        pending.clear();
        return;
    }
    pending.removeFirst(given->deviceId());
    context.records.withRecords([&](const ConnectionStates& records) {
        const ConnectionState* record = findRecord(records, given->connectionId);
        const wxString deviceKey = record ? deviceKeyOf(*record, given->address) : wxString();
        if (!deviceKey.empty())
            context.savedPasswords.removeFirst(SavedPasswords::Peer::of(*record->lastEvent, deviceKey));
    });
}

// Without a front end there is nobody to ask: the worker goes on with no password.
void DeviceUse::handleSynchronousGetPassword(wxThreadEvent& event)
{
    const auto request = payloadOf<GetPasswordPayload>(event);
    if (!request)
        return;
    QN_LOG_MESSAGE("Unable to get password with no GUI");
    if (request->mutex == nullptr || request->condition == nullptr || request->done == nullptr)
        return;
    std::lock_guard<std::mutex> guard(*request->mutex);
    *request->done = true;
    request->condition->notify_all();
}

wxString DeviceUse::deviceKeyOf(const ConnectionState& record, std::uint32_t address) const
{
    const wxString serverKey = context.serverKey(*record.lastEvent);
    return serverKey.empty() ? wxString() : wxString::Format("%s.%u", serverKey, unsigned(address));
}

wxString DeviceUse::findPresavedPassword(const ConnectionStates& records, DeviceId device)
{
    const ConnectionState* record = findRecord(records, device.connectionId);
    const wxString deviceKey = record ? deviceKeyOf(*record, device.address) : wxString();
    if (deviceKey.empty())
        return wxString();
    // Which saved password may go to this connection, if any, is for the saved passwords to say.
    return context.savedPasswords.find(SavedPasswords::Peer::of(*record->lastEvent, deviceKey));
}
