#pragma once
// Payload classes that also have an XML form: one empty element named after the class,
// whose first attribute is "eventId" and whose other attributes are the fields in order.
// A front end or script sends this form as an XML event request.

#include <cstdint>
#include <wx/object.h>
#include <wx/string.h>

#include "app/DeviceFields.h"

class SerializablePayload : public wxObject {
public:
    // The element for this payload posted with `eventId`, ending in a newline.
    virtual wxString serialise(int eventId) const = 0;
    // Fills the fields from the root element of `xml`; a missing or malformed attribute
    // gives an empty, zero or false field. False, with nothing changed, when `xml` is not
    // an XML document with a root element.
    virtual bool deserialise(const wxString& xml) = 0;
};

// A device on a server.
class QualifiedAddressPayload : public SerializablePayload, public DeviceFields {
public:
    using DeviceFields::DeviceFields;

    wxString serialise(int eventId) const override;
    bool deserialise(const wxString& xml) override;
};

class HostPortPayload : public SerializablePayload {
public:
    wxString serialise(int eventId) const override;
    bool deserialise(const wxString& xml) override;

    wxString host;
    std::int32_t port = 0;
};

class StringPayload : public SerializablePayload {
public:
    wxString serialise(int eventId) const override;
    bool deserialise(const wxString& xml) override;

    wxString string;
};

// A device on a server and a text for it: an event or hook text, a nickname, a password
// or a text for the server, depending on the event.
class AddressConnIdStringPayload : public SerializablePayload, public DeviceFields {
public:
    AddressConnIdStringPayload() = default;
    AddressConnIdStringPayload(DeviceId device, const wxString& string) : DeviceFields(device), string(string) {}

    wxString serialise(int eventId) const override;
    bool deserialise(const wxString& xml) override;

    wxString string;
};

// The client that a server is to connect back to.
class ReversePayload : public SerializablePayload {
public:
    wxString serialise(int eventId) const override;
    bool deserialise(const wxString& xml) override;

    wxString serverSerial;
    wxString clientHost;
    std::int32_t clientPort = 0;
};

// The server and device whose auto-use setting is flipped. The XML form writes address and
// connectionId between idVendor and state.
class ToggleAutoUsePayload : public SerializablePayload, public DeviceFields {
public:
    using DeviceFields::DeviceFields;

    wxString serialise(int eventId) const override;
    bool deserialise(const wxString& xml) override;

    wxString serverSerial;
    wxString serverName;
    wxString serverInterfaceName;
    std::uint16_t idProduct = 0;
    std::uint16_t idVendor = 0;
    std::uint8_t state = 0; // the device's state byte
};

class IgnoreDevicePayload : public SerializablePayload {
public:
    wxString serialise(int eventId) const override;
    bool deserialise(const wxString& xml) override;

    std::uint16_t idVendor = 0;
    std::uint16_t idProduct = 0;
    std::uint16_t connectionId = 0;
    wxString deviceSerial;
    bool qualifyBySerial = false; // the serial number identifies the device as well
};

class RenameServerPayload : public SerializablePayload {
public:
    wxString serialise(int eventId) const override;
    bool deserialise(const wxString& xml) override;

    wxString serverSerial;
    wxString serverName;
};

class SetDeviceNicknamePayload : public SerializablePayload, public DeviceFields {
public:
    using DeviceFields::DeviceFields;

    wxString serialise(int eventId) const override;
    bool deserialise(const wxString& xml) override;

    std::uint16_t idVendor = 0;
    std::uint16_t idProduct = 0;
    wxString deviceSerial;
    wxString nickname;
};

// Switch rendezvous access of a server. The XML form writes serverSerial before on.
class ToggleTuvoriPayload : public SerializablePayload {
public:
    wxString serialise(int eventId) const override;
    bool deserialise(const wxString& xml) override;

    bool on = false;
    wxString serverSerial;
};

class SendToGadgetPayload : public SerializablePayload {
public:
    wxString serialise(int eventId) const override;
    bool deserialise(const wxString& xml) override;

    std::uint32_t address = 0;
    std::uint16_t myConnectionId = 0;
    std::uint16_t targetConnectionId = 0;
};
