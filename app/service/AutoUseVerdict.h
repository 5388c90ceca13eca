#pragma once
// What a failed bind does to the auto-use that selects its device. An error of the server's
// own passes: the device is asked for again after a while. A password that the server asks
// for and that is saved is sent, and auto-use stays. Every other failure would come back at
// each offer of the device, so the settings that selected it go off: when the server refuses
// this client the one device, only the device's own, as the server may still give others;
// otherwise its server's and the setting of every server as well.

#include <cstdint>
#include <span>

#include "app/AutoUseKeys.h"

// The results of a bind that the client acts on; every other one fails without a text.
enum BindResult : std::int32_t {
    kBound = 0,
    kServerError = 1,
    kNotAuthorised = 4,
    kPasswordRequired = 6,
    kPasswordRefused = 7, // a password sent was refused
};

bool isPasswordResult(std::int32_t result);

enum class AutoUseVerdict {
    keep,            // no auto-use selects it, or a saved password is about to be sent
    retry,           // the server failed: try again after "/General/RetryAutoUseDelaySec"
    switchDeviceOff, // the server refused this one device: its device and port forms go off
    switchServerOff, // it keeps failing: the device forms, its server and "/AutoShare/All" go off
};

// The verdict on a failed bind of a device whose auto-use forms are `on`; `passwordSaved`
// tells whether a password for the device is saved.
AutoUseVerdict judgeAutoUse(std::int32_t result, const AutoUseKeys::On& on, bool passwordSaved);

// The forms that the verdict switches off, narrowest first; none for keep and retry.
std::span<const AutoUseKeys::Form> formsSwitchedOff(AutoUseVerdict verdict);
