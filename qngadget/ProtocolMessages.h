#pragma once
// The payloads of the messages above the connection level that the protocol handler builds
// and reads: pure functions over wire messages, so that every layout is checked byte for
// byte. A reader never reads beyond the message; one whose message is too short for its
// fixed fields returns none.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <wx/string.h>

#include "app/EventPayloads.h"
#include "app/SerializablePayloads.h"
#include "net/ConnectionMessages.h"
#include "net/WireMessage.h"

class LogRateLimit;

namespace protocol {

// --- Requests to the server -------------------------------------------------------------

// A message without payload, with the device address in its header.
Message buildHeaderOnly(std::uint8_t type, std::uint32_t address = 0);
// 7 as a server sends it, result 0: the driver's own release of a device whose connection
// has closed, which takes the path of the server's release.
Message buildDeviceReleased(std::uint32_t address);
// 66: the MD5 digest of the password as 32 lowercase hexadecimal characters, then the user
// part. `text` is "user\password" or just the password. The digest input is wiped.
Message buildUseDeviceWithPassword(std::uint32_t address, const wxString& text);
// 40: the name in UTF-8 without terminator.
Message buildRenameServer(const wxString& newName);
// 42: ids, address, nickname (63 bytes at most) and the device serial (127 at most).
Message buildSetDeviceNickname(const SetDeviceNicknamePayload& request);
// 47 and 80: a UTF-8 text with its terminator.
Message buildTextWithTerminator(std::uint8_t type, const wxString& text);
// 61: ids, and the serial when the request is qualified by it.
Message buildIgnoreDevice(const IgnoreDevicePayload& request);
// 62 or 63: "host:port" in UTF-8 with its terminator.
Message buildReverseClientRequest(bool add, const wxString& host, std::int32_t port);
// 75: one byte, 1 = on.
Message buildToggleTuvori(bool on);
// 48: u32 on, with the device address in the header.
Message buildPortPowerControl(std::uint32_t address, bool on);
// 91: the connection id of the client that is to take the device.
Message buildSendToGadget(std::uint32_t address, std::uint16_t targetConnectionId);
// 56 and 69: the request bytes as they are.
Message buildOpaque(std::uint8_t type, const std::vector<std::uint8_t>& data);

// Version gates of the requests that older servers do not know.
bool supportsIgnoreDevice(const ServerVersion& version); // 2.4.3 and later
bool supportsServerRequest89(const ServerVersion& version); // above 4.8.0

// --- News from the server ---------------------------------------------------------------

// 16: the device fields of the message; the fields that come from the connection are left
// at their defaults. None when the payload is shorter than its fixed part (226 bytes).
std::optional<DeviceEvent> parseDeviceState(const Message& message);
// 41: none when the payload is shorter than its fixed part (169 bytes). connectionId is 0.
std::optional<ServerConfigChangedEvent> parseServerConfigChanged(const Message& message);

// The s32 at the start of the payload (the result of 7, 39 and 49); none when it is missing.
std::optional<std::int32_t> readResultCode(const Message& message);
// The result of a bind acknowledgement as the rest of the client knows it; none for the
// code that means "busy, try again when it is free" (-6).
std::optional<int> bindAckResult(std::int32_t resultCode);

// 24: the text in the locale's encoding. 45: the text after its 32 unread bytes. 79: UTF-8.
// Each, like every text read here, capped as app/ReceivedText.h says.
wxString readServerMessageText(const Message& message);
wxString readServerNoticeText(const Message& message);
wxString readServerText(const Message& message);
// 82 (s64) and 86 (s32, sign-extended); none when the payload is too short.
std::optional<std::int64_t> readAddressTime82(const Message& message);
std::optional<std::int64_t> readAddressTime86(const Message& message);
// 90: the record count and the count × 130 record bytes; none when the count is negative
// or the records do not fit the payload.
struct AvailableGadgets {
    std::int32_t count = 0;
    std::vector<std::uint8_t> records;
};
std::optional<AvailableGadgets> readAvailableGadgets(const Message& message);
// The payload bytes as they are (55, 57, 65).
std::vector<std::uint8_t> payloadBytes(const Message& message);

// --- Replies on their way to the device side --------------------------------------------

// 14: a GET_DESCRIPTOR(configuration) reply for a device whose server cannot carry USB
// attached SCSI gets bulk-only transport in every mass-storage interface that asks for it,
// each change logged within `skippedInterfaces`. Whether the device is mass storage and the server lacks that support
// is the caller's decision; a failed reply, another request, and descriptors beyond the
// data are left alone. Returns the number of interfaces changed; the reply is otherwise
// unchanged.
int rewriteUaspInterfaces(Message& controlReply, LogRateLimit& skippedInterfaces);
// 76 into 37 in place (the buffer may be replaced): every packet's data moved to the start
// of its slot. A failure status only changes the type. False, and the message unchanged,
// when its lengths do not add up (12 + 12 × N + D bytes of payload, no actual length above
// its length, the actual lengths summing to D) or the result would exceed the frame limit.
bool convertPackedIsoAck(Message& message);

} // namespace protocol
