#pragma once
// Auto-use: the client asks for a device by itself when its server offers it free and one
// of the device's five "/AutoShare" settings is on, or when it waited for the device, at
// once or after a delay.

#include <cstdint>

#include "app/ConnectionState.h"
#include "app/DeviceId.h"
#include "app/ActionTimer.h"

class Application;
class DeviceRecords;

// Asks at once for the device to be used, as a USE command does.
void postRequestUseDevice(DeviceId device);

class AutoUse {
public:
    // The delayed requests wait on `timer`.
    AutoUse(Application& application, DeviceRecords& records, ActionTimer& timer, ServerKeyBuilder serverKey);

    // The decision for a device that has just been seen offered and free; called with the
    // records' lock held.
    void handleFreeDevice(const ConnectionState& record, const DeviceEvent& device);

    // Asks for the device after "/General/AutoUseDelaySec" seconds, or at once when it is 0.
    void useLaterOrNow(DeviceId device);

    // Asks for the device from the timer after `delaySeconds`, in place of a request of the
    // same kind still waiting for it. False when the timer cannot take it (logged there).
    bool startDelayedUse(DelayedAction kind, DeviceId device, std::int32_t delaySeconds);

private:
    std::int32_t autoUseDelaySeconds();

    Application& application;
    DeviceRecords& records;
    ActionTimer& timer;
    ServerKeyBuilder serverKey;
};

// A delay setting as a number of seconds: leading blanks, an optional sign and digits;
// 0 when there are no digits.
std::int32_t parseDelaySeconds(const wxString& text);

// "/General/RetryAutoUseDelaySec": the seconds before a device whose bind failed is tried
// again; 0 (or no number) is the default of 2.
std::int32_t retryDelaySeconds(Application& application);
