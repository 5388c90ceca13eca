/*
 * Builds the five "/AutoShare" keys once from a server key and a device event, most specific
 * first, and reads each of them as a flag.
 */
#include "app/AutoUseKeys.h"

#include "app/Application.h"
#include "app/ServerKey.h"

// Both device forms put the product id before the vendor id.
AutoUseKeys::AutoUseKeys(const wxString& serverKey, const DeviceEvent& device)
    : keys{settingKey(settings::autoShareDeviceOnPort, serverKey, int(device.idProduct), int(device.idVendor),
                      unsigned(device.address)),
           settingKey(settings::autoShareDevice, serverKey, int(device.idProduct), int(device.idVendor)),
           settingKey(settings::autoSharePort, serverKey, unsigned(device.address)),
           settingKey(settings::autoShareServer, serverKey), settings::autoShareAll.path}
{
}

AutoUseKeys::On AutoUseKeys::readOn(Application& application) const
{
    On on{};
    // Each form is read on its own, so the result has one entry per key in Form order.
    for (std::size_t form = 0; form < formCount; ++form)
        on[form] = flagIsOn(application, keys[form]);
    return on;
}
