#pragma once
// Payload classes of the server administration and news events that only the protocol
// handler posts or reads. Each is carried by value: a copy owns its own byte buffer.

#include <cstdint>
#include <utility>
#include <vector>
#include <wx/object.h>
#include <wx/string.h>

#include "app/DeviceFields.h"

// A server opens an administration session (id 65). The data is opaque to this client.
class StartServerAdminPayload : public wxObject {
public:
    std::vector<std::uint8_t> data;
    std::int32_t length = 0; // the byte count of data
    std::uint16_t connectionId = 0;
    wxString serverName;
};

// A server's answer to an execution request (id 67), opaque to this client.
class RemoteExecResponse : public wxObject {
public:
    std::vector<std::uint8_t> data;
    std::int32_t length = 0; // the byte count of data
};

// An administration request made by a front end (ids 66 and 70), sent as it is.
class EncryptedRequest : public wxObject {
public:
    std::vector<std::uint8_t> data;
    std::int32_t length = 0; // the byte count of data
    std::uint16_t connectionId = 0;
};

// The gadgets a server offers for a device (id 153): count records of 130 bytes each,
// opaque to this client.
class AvailableGadgetsPayload : public wxObject, public DeviceFields {
public:
    AvailableGadgetsPayload() = default;
    AvailableGadgetsPayload(DeviceId device, std::int32_t count, std::vector<std::uint8_t> records)
        : DeviceFields(device), count(count), records(std::move(records))
    {
    }

    std::int32_t count = 0;
    std::vector<std::uint8_t> records;
};

// A time that a server reports for one of its devices (ids 107 and 146).
class QuafliedAddressTimePayload : public wxObject, public DeviceFields {
public:
    QuafliedAddressTimePayload() = default;
    QuafliedAddressTimePayload(DeviceId device, std::int64_t time) : DeviceFields(device), time(time) {}

    std::int64_t time = 0;
};
