/*
 * Builds a device's five "/AutoShare" keys under a server, from the most specific to "All", and
 * reads which of them are on. With server key "S", product 4660, vendor 1 and address 7 they are
 * "/AutoShare/S.4660.1.7", "/AutoShare/S.4660.1", "/AutoShare/S.7", "/AutoShare/S" and
 * "/AutoShare/All".
 */
#include "app/service/AutoUseKeys.h"

#include "app/Application.h"

// Both device forms put the product id before the vendor id.
AutoUseKeys::AutoUseKeys(const wxString& serverKey, const DeviceEvent& device)
    : keys{wxString::Format("/AutoShare/%s.%d.%d.%u", serverKey, int(device.idProduct),
                            int(device.idVendor), unsigned(device.address)),
           wxString::Format("/AutoShare/%s.%d.%d", serverKey, int(device.idProduct), int(device.idVendor)),
           wxString::Format("/AutoShare/%s.%u", serverKey, unsigned(device.address)),
           "/AutoShare/" + serverKey, "/AutoShare/All"}
{
}

std::array<bool, AutoUseKeys::formCount> AutoUseKeys::readOn(Application& application) const
{
    std::array<bool, formCount> on{};
    for (std::size_t form = 0; form < formCount; ++form) {
        wxString value;
        // Only the exact text "1" counts as on; a missing key or any other value is off.
        on[form] = application.configLookupString(keys[form], value) && value == "1";
    }
    return on;
}
