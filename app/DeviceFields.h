#pragma once
// The two fields of a payload about one device on a server: its address at the server and
// the connection that offers it. Payload classes mix this in beside their wxObject base; the
// fields keep the names under which the XML forms and the handlers read them.

#include <cstdint>

#include "app/DeviceId.h"

struct DeviceFields {
    DeviceFields() = default;
    explicit DeviceFields(DeviceId device) : address(device.address), connectionId(device.connectionId) {}

    DeviceId deviceId() const { return {connectionId, address}; }

    std::uint32_t address = 0;
    std::uint16_t connectionId = 0;
};
