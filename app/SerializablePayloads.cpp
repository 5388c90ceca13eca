#include "app/SerializablePayloads.h"

#include <cctype>
#include <charconv>
#include <concepts>
#include <cstdlib>
#include <cstring>
#include <tinyxml2.h>
#include <type_traits>

namespace {

// Adds one attribute per field to the element of one payload.
class AttributeWriter {
public:
    AttributeWriter(const char* element, int eventId) : printer(nullptr, false, 0)
    {
        printer.OpenElement(element, false);
        printer.PushAttribute("eventId", eventId);
    }

    void text(const char* name, const wxString& value) { printer.PushAttribute(name, value.utf8_str().data()); }
    void address(const char* name, std::uint32_t value) { printer.PushAttribute(name, unsigned{value}); }
    void flag(const char* name, bool value) { printer.PushAttribute(name, value); }

    template <std::integral Number>
    void number(const char* name, Number value)
    {
        if constexpr (std::is_signed_v<Number>)
            printer.PushAttribute(name, int{value});
        else
            printer.PushAttribute(name, unsigned{value});
    }

    // A signed field that front ends expect in unsigned form; it reads back unchanged.
    void numberWrittenUnsigned(const char* name, std::int32_t value)
    {
        printer.PushAttribute(name, static_cast<unsigned>(value));
    }

    wxString finish()
    {
        printer.CloseElement(false);
        return wxString::FromUTF8(printer.CStr());
    }

private:
    tinyxml2::XMLPrinter printer;
};

// Base 10 with optional leading blanks and nothing after the digits; anything else,
// a sign included, counts as malformed and gives 0.
unsigned long parseAddress(const char* text)
{
    while (std::isspace(static_cast<unsigned char>(*text)))
        ++text;
    const char* end = text + std::strlen(text);
    unsigned long value = 0;
    const auto [last, error] = std::from_chars(text, end, value);
    return error == std::errc() && last == end ? value : 0;
}

// Fills each field from its attribute of one element. Requests come from front ends and
// scripts, so reading is lenient: a missing attribute reads as empty text, and numbers too
// large for their field are cut to its width.
class AttributeReader {
public:
    explicit AttributeReader(const tinyxml2::XMLElement& element) : element(element) {}

    void text(const char* name, wxString& value) { value = wxString::FromUTF8(valueOf(name)); }
    void address(const char* name, std::uint32_t& value)
    {
        value = static_cast<std::uint32_t>(parseAddress(valueOf(name)));
    }
    void flag(const char* name, bool& value) { value = std::strcmp(valueOf(name), "true") == 0; }

    template <std::integral Number>
    void number(const char* name, Number& value)
    {
        value = static_cast<Number>(std::strtol(valueOf(name), nullptr, 10));
    }

    void numberWrittenUnsigned(const char* name, std::int32_t& value) { number(name, value); }

private:
    const char* valueOf(const char* name) const
    {
        const char* value = element.Attribute(name);
        return value != nullptr ? value : "";
    }

    const tinyxml2::XMLElement& element;
};

// The field lists below serve both directions: `fields` is a writer over a const payload
// or a reader over a mutable one. The order of the calls is the order of the attributes.
template <typename Payload, typename Class>
concept Is = std::same_as<std::remove_const_t<Payload>, Class>;

void listFields(auto& fields, Is<QualifiedAddressPayload> auto& payload)
{
    fields.address("address", payload.address);
    fields.number("connectionId", payload.connectionId);
}

void listFields(auto& fields, Is<HostPortPayload> auto& payload)
{
    fields.text("host", payload.host);
    fields.number("port", payload.port);
}

void listFields(auto& fields, Is<StringPayload> auto& payload)
{
    fields.text("string", payload.string);
}

void listFields(auto& fields, Is<AddressConnIdStringPayload> auto& payload)
{
    fields.address("address", payload.address);
    fields.number("connectionId", payload.connectionId);
    fields.text("string", payload.string);
}

void listFields(auto& fields, Is<ReversePayload> auto& payload)
{
    fields.text("serverSerial", payload.serverSerial);
    fields.text("clientHost", payload.clientHost);
    fields.numberWrittenUnsigned("clientPort", payload.clientPort);
}

void listFields(auto& fields, Is<ToggleAutoUsePayload> auto& payload)
{
    fields.text("serverSerial", payload.serverSerial);
    fields.text("serverName", payload.serverName);
    fields.text("serverInterfaceName", payload.serverInterfaceName);
    fields.number("idProduct", payload.idProduct);
    fields.number("idVendor", payload.idVendor);
    fields.address("address", payload.address);
    fields.number("connectionId", payload.connectionId);
    fields.number("state", payload.state);
}

void listFields(auto& fields, Is<IgnoreDevicePayload> auto& payload)
{
    fields.number("idVendor", payload.idVendor);
    fields.number("idProduct", payload.idProduct);
    fields.number("connectionId", payload.connectionId);
    fields.text("deviceSerial", payload.deviceSerial);
    fields.flag("qualifyBySerial", payload.qualifyBySerial);
}

void listFields(auto& fields, Is<RenameServerPayload> auto& payload)
{
    fields.text("serverSerial", payload.serverSerial);
    fields.text("serverName", payload.serverName);
}

void listFields(auto& fields, Is<SetDeviceNicknamePayload> auto& payload)
{
    fields.address("address", payload.address);
    fields.number("connectionId", payload.connectionId);
    fields.number("idVendor", payload.idVendor);
    fields.number("idProduct", payload.idProduct);
    fields.text("deviceSerial", payload.deviceSerial);
    fields.text("nickname", payload.nickname);
}

void listFields(auto& fields, Is<ToggleTuvoriPayload> auto& payload)
{
    fields.text("serverSerial", payload.serverSerial);
    fields.flag("on", payload.on);
}

void listFields(auto& fields, Is<SendToGadgetPayload> auto& payload)
{
    fields.address("address", payload.address);
    fields.number("myConnectionId", payload.myConnectionId);
    fields.number("targetConnectionId", payload.targetConnectionId);
}

template <typename Payload>
wxString writeElement(const char* element, int eventId, const Payload& payload)
{
    AttributeWriter writer(element, eventId);
    listFields(writer, payload);
    return writer.finish();
}

// The root element's name is not checked: the caller chose the class by it.
template <typename Payload>
bool readElement(const wxString& xml, Payload& payload)
{
    const wxScopedCharBuffer utf8 = xml.utf8_str();
    tinyxml2::XMLDocument document;
    if (document.Parse(utf8.data(), utf8.length()) != tinyxml2::XML_SUCCESS)
        return false;
    const tinyxml2::XMLElement* root = document.RootElement();
    if (root == nullptr)
        return false;
    AttributeReader reader(*root);
    listFields(reader, payload);
    return true;
}

} // namespace

// Every element is named exactly like its class.
#define DEFINE_XML_FORM(Class)                                                                  \
    wxString Class::serialise(int eventId) const { return writeElement(#Class, eventId, *this); } \
    bool Class::deserialise(const wxString& xml) { return readElement(xml, *this); }

DEFINE_XML_FORM(QualifiedAddressPayload)
DEFINE_XML_FORM(HostPortPayload)
DEFINE_XML_FORM(StringPayload)
DEFINE_XML_FORM(AddressConnIdStringPayload)
DEFINE_XML_FORM(ReversePayload)
DEFINE_XML_FORM(ToggleAutoUsePayload)
DEFINE_XML_FORM(IgnoreDevicePayload)
DEFINE_XML_FORM(RenameServerPayload)
DEFINE_XML_FORM(SetDeviceNicknamePayload)
DEFINE_XML_FORM(ToggleTuvoriPayload)
DEFINE_XML_FORM(SendToGadgetPayload)

#undef DEFINE_XML_FORM
