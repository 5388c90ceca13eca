/*
 * Decides what a failed bind does to the auto-use settings that selected the device, then maps
 * that verdict to the setting forms to switch off. judgeAutoUse picks the verdict, and
 * formsSwitchedOff turns it into a span over one of two static tables, which callers walk
 * narrowest first.
 */
#include "app/service/AutoUseVerdict.h"

#include <algorithm>
#include <functional>

namespace {

constexpr AutoUseKeys::Form kDeviceForms[] = {AutoUseKeys::devicePort, AutoUseKeys::device, AutoUseKeys::port};
constexpr AutoUseKeys::Form kEveryForm[] = {AutoUseKeys::devicePort, AutoUseKeys::device, AutoUseKeys::port,
                                            AutoUseKeys::server, AutoUseKeys::all};

} // namespace

bool isPasswordResult(std::int32_t result)
{
    return result == kPasswordRequired || result == kPasswordRefused;
}

AutoUseVerdict judgeAutoUse(std::int32_t result, const AutoUseKeys::On& on, bool passwordSaved)
{
    // When no form is on there is nothing to switch off, so even a server error keeps.
    if (!std::ranges::any_of(on, std::identity{}))
        return AutoUseVerdict::keep;
    if (result == kServerError)
        return AutoUseVerdict::retry;
    // A password result without a saved password falls through. For example, 6 with nothing saved
    // gives switchServerOff.
    if (isPasswordResult(result) && passwordSaved)
        return AutoUseVerdict::keep;
    return result == kNotAuthorised ? AutoUseVerdict::switchDeviceOff : AutoUseVerdict::switchServerOff;
}

std::span<const AutoUseKeys::Form> formsSwitchedOff(AutoUseVerdict verdict)
{
    switch (verdict) {
    case AutoUseVerdict::switchDeviceOff:
        return kDeviceForms;
    case AutoUseVerdict::switchServerOff:
        return kEveryForm;
    case AutoUseVerdict::keep:
    case AutoUseVerdict::retry:
        break;
    }
    return {};
}
