/*
 * Handles "EVT" requests as XML. The root element's name selects a payload class from the table,
 * and that payload reads its fields from the whole request before it is posted under the root's
 * event id. A name that is not in the table posts the bare event.
 */
#include "ipc/EventRequest.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <tinyxml2.h>

#include "app/SerializablePayloads.h"
#include "app/ThreadEvents.h"

namespace {

// The payload reads its own fields from the whole request.
template <typename Payload>
void postDeserialised(int eventId, const wxString& text)
{
    Payload payload;
    // The whole request text is passed, not the root element alone.
    payload.deserialise(text);
    postPayloadEvent(eventId, payload);
}

struct PayloadClass {
    const char* name;
    void (*post)(int eventId, const wxString& text);
};

// In compare order.
const PayloadClass kPayloadClasses[] = {
    {"QualifiedAddressPayload", &postDeserialised<QualifiedAddressPayload>},
    {"StringPayload", &postDeserialised<StringPayload>},
    {"IgnoreDevicePayload", &postDeserialised<IgnoreDevicePayload>},
    {"AddressConnIdStringPayload", &postDeserialised<AddressConnIdStringPayload>},
    {"SetDeviceNicknamePayload", &postDeserialised<SetDeviceNicknamePayload>},
    {"ToggleAutoUsePayload", &postDeserialised<ToggleAutoUsePayload>},
    {"RenameServerPayload", &postDeserialised<RenameServerPayload>},
    {"HostPortPayload", &postDeserialised<HostPortPayload>},
    {"ReversePayload", &postDeserialised<ReversePayload>},
};

// The leading decimal digits of the attribute; 0 when it is missing, has none, or they
// do not fit an event id.
int eventIdOf(const tinyxml2::XMLElement& element)
{
    const char* text = element.Attribute("eventId");
    if (text == nullptr)
        return 0;
    long long value = 0;
    // Digits end at the first non-digit, so "12x" gives 12. The value is tested after each digit,
    // so it never exceeds INT_MAX × 10 + 9 and the long long cannot overflow.
    for (; std::isdigit(static_cast<unsigned char>(*text)); ++text) {
        value = value * 10 + (*text - '0');
        if (value > INT_MAX)
            return 0;
    }
    return static_cast<int>(value);
}

} // namespace

wxString processEventRequest(const wxString& text)
{
    // tinyxml2 parses bytes, so the text is passed as UTF-8 with its explicit length.
    const wxScopedCharBuffer utf8 = text.utf8_str();
    tinyxml2::XMLDocument document;
    if (document.Parse(utf8.data(), utf8.length()) != tinyxml2::XML_SUCCESS)
        return "ERROR:XML load failed";
    const tinyxml2::XMLElement* root = document.RootElement();
    if (root == nullptr)
        return "ERROR:XML load failed";

    const int eventId = eventIdOf(*root);
    for (const PayloadClass& payloadClass : kPayloadClasses) {
        if (std::strcmp(root->Name(), payloadClass.name) == 0) {
            // The first table entry whose name matches posts its payload.
            payloadClass.post(eventId, text);
            return "OK";
        }
    }
    // The event id is 0 here when the attribute is missing or unreadable.
    postEvent(eventId);
    return "OK";
}
