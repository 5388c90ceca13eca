#pragma once
// The five "/AutoShare" settings that can make the client use a device by itself, in the
// order they are always read: this device on this port, this device on any port, any device
// on this port, every device of the server, every device of every server.

#include <array>
#include <cstddef>
#include <wx/string.h>

#include "app/EventPayloads.h"

class Application;

struct AutoUseKeys {
    enum Form : std::size_t { devicePort, device, port, server, all, formCount };

    // `serverKey` names the device's server.
    AutoUseKeys(const wxString& serverKey, const DeviceEvent& device);

    using On = std::array<bool, formCount>;
    // Which forms hold "1" now; a "0" of one form never cancels a "1" of another.
    On readOn(Application& application) const;

    std::array<wxString, formCount> keys;
};
