/*
 * Decides when the client asks for a device, either by posting a use request at once or by
 * scheduling one on the action timer. When the timer fires, its callback posts the same request.
 * handleFreeDevice reads the device's five "/AutoShare" keys and the delay settings, which
 * parseDelaySeconds reads as whole seconds.
 */
#include "app/service/AutoUse.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <string>

#include "app/Application.h"
#include "app/AutoUseKeys.h"
#include "app/SerializablePayloads.h"
#include "app/ThreadEvents.h"
#include "app/service/DeviceRecords.h"

namespace {

// A device that a server took away is left alone for a moment before it is asked for again.
constexpr std::int32_t kKickedDeviceDelaySeconds = 3;

} // namespace

void postRequestUseDevice(DeviceId device)
{
    // The request is posted as an event carrying the device's qualified address.
    postPayloadEvent(EVT_REQUEST_USE_DEVICE, QualifiedAddressPayload(device));
}

std::int32_t parseDelaySeconds(const wxString& text)
{
    const std::string bytes = text.utf8_string();
    // strtol stops at the first character that is not a digit: "5s" gives 5, "abc" gives 0; a
    // value out of int32 range is clamped to its nearest end.
    const long value = std::strtol(bytes.c_str(), nullptr, 10);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<std::int32_t>(value);
}

std::int32_t retryDelaySeconds(Application& application)
{
    constexpr std::int32_t kDefaultRetryDelaySeconds = 2;
    const std::int32_t delay = parseDelaySeconds(application.readSetting(settings::retryAutoUseDelaySec));
    // Only 0 is replaced by the default; a negative value is returned as it is.
    return delay != 0 ? delay : kDefaultRetryDelaySeconds;
}

AutoUse::AutoUse(Application& application, DeviceRecords& records, ActionTimer& timer, ServerKeyBuilder serverKey)
    : application(application), records(records), timer(timer), serverKey(std::move(serverKey))
{
}

void AutoUse::handleFreeDevice(const ConnectionState& record, const DeviceEvent& device)
{
    const AutoUseKeys keys(serverKey(*record.lastEvent), device);
    const DeviceId id = device.deviceId();
    // With every key off, a device is asked for only when it was awaited, and it leaves the
    // awaited list; otherwise nothing happens.
    if (!std::ranges::any_of(keys.readOn(application), std::identity{})) {
        if (records.awaitedDevices().removeFirst(id))
            postRequestUseDevice(id);
        return;
    }
    // A nonzero auto-use delay wins over the kicked delay, and in that case the device stays in
    // the kicked list.
    const std::int32_t delay = autoUseDelaySeconds();
    if (delay != 0)
        startDelayedUse(DelayedAction::autoUse, id, delay);
    else if (records.kickedDevices().removeFirst(id))
        startDelayedUse(DelayedAction::kickedUse, id, kKickedDeviceDelaySeconds);
    else
        postRequestUseDevice(id);
}

void AutoUse::useLaterOrNow(DeviceId device)
{
    const std::int32_t delay = autoUseDelaySeconds();
    if (delay != 0)
        startDelayedUse(DelayedAction::autoUse, device, delay);
    else
        postRequestUseDevice(device);
}

bool AutoUse::startDelayedUse(DelayedAction kind, DeviceId device, std::int32_t delaySeconds)
{
    // The callback captures only the device id, by value.
    return timer.schedule(kind, device, std::chrono::seconds(delaySeconds),
                          [device] { postRequestUseDevice(device); });
}

std::int32_t AutoUse::autoUseDelaySeconds()
{
    // Read afresh on each call, so a changed setting applies to the next decision.
    return parseDelaySeconds(application.readSetting(settings::autoUseDelaySec));
}
