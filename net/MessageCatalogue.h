#pragma once
// The one list of the message types that this client knows, on a server connection and on
// the client driver's queue: each type's number and name, where a received one goes, and
// the shortest payload that its readers take. The connection, the protocol handler's
// dispatch table and the driver's device-side table are all built from these rows.
//
// A received message shorter than its row's minimum is dropped with one warning before any
// handler sees it (MessageTable.h); a reader may still find optional fields missing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "net/WireMessage.h"

class LogRateLimit;

// Where a message of a type goes when it is received.
enum class MessageRoute : std::uint8_t {
    connectionLevel, // the connection takes it itself: the hello, ping answers, time requests
    event,           // the protocol handler turns it into a thread event (and may pass it on to the driver)
    driverQueue,     // the protocol handler forwards it to the driver thread, a reply to the device side
    ignored,         // the protocol handler takes it and frees it unread
    deviceSide,      // the device side hands it to the driver's device-side table, which routes it
    internal,        // only on the driver queue, queued by the driver itself; never on the wire
    sentOnly,        // only the client sends it; one that a server sends is freed
};

// name, number, route, shortest payload (bytes) that a received one must hold; beside each
// layout that its readers take, a static_assert ties the minimum to the layout's offsets
#define QN_MESSAGE_CATALOGUE(ROW)                              \
    ROW(MSG_CLIENT_LOGIN, 0, sentOnly, 0)                      \
    ROW(MSG_SERVER_HELLO, 1, connectionLevel, 187)             \
    ROW(MSG_HUB_LOGIN_ACK, 4, deviceSide, 2)                   \
    ROW(MSG_DRIVER_QUIT, 5, internal, 0)                       \
    ROW(MSG_DRIVER_PRIVATE_6, 6, deviceSide, 0)                \
    ROW(MSG_UNBIND_DEVICE, 7, event, 4)                        \
    ROW(MSG_CLIENT_READY, 9, sentOnly, 0)                      \
    ROW(MSG_PING, 10, sentOnly, 0)                             \
    ROW(MSG_PING_ACK, 11, connectionLevel, 0)                  \
    ROW(MSG_TIME_REQUEST, 12, connectionLevel, 0)              \
    ROW(MSG_CONTROL_TRANSFER, 13, deviceSide, 0)               \
    ROW(MSG_CONTROL_TRANSFER_ACK, 14, driverQueue, 16)         \
    ROW(MSG_TIME_ANSWER, 15, sentOnly, 0)                      \
    ROW(MSG_DEVICE_STATE, 16, event, 226)                      \
    ROW(MSG_BULK_INT_TRANSFER, 18, deviceSide, 0)              \
    ROW(MSG_BULK_INT_TRANSFER_ACK, 19, driverQueue, 4)         \
    ROW(MSG_DRIVER_REQUEST_20, 20, deviceSide, 0)              \
    ROW(MSG_DRIVER_REPLY_21, 21, driverQueue, 0)               \
    ROW(MSG_RESET_DEVICE, 22, deviceSide, 0)                   \
    ROW(MSG_DRIVER_REPLY_23, 23, driverQueue, 0)               \
    ROW(MSG_SERVER_MESSAGE, 24, event, 0)                      \
    ROW(MSG_USE_DEVICE, 25, sentOnly, 0)                       \
    ROW(MSG_CLEAR_HALT, 26, deviceSide, 0)                     \
    ROW(MSG_CLEAR_HALT_ACK, 27, driverQueue, 4)                \
    ROW(MSG_DRIVER_REQUEST_28, 28, deviceSide, 0)              \
    ROW(MSG_DRIVER_REPLY_29, 29, driverQueue, 0)               \
    ROW(MSG_DRIVER_REQUEST_30, 30, deviceSide, 0)              \
    ROW(MSG_DRIVER_REPLY_31, 31, driverQueue, 0)               \
    ROW(MSG_DRIVER_REPLY_32, 32, driverQueue, 0)               \
    ROW(MSG_DRIVER_REQUEST_33, 33, deviceSide, 0)              \
    ROW(MSG_DRIVER_REPLY_34, 34, driverQueue, 0)               \
    ROW(MSG_STOP_USING_DEVICE, 35, deviceSide, 0)              \
    ROW(MSG_ISO_TRANSFER, 36, deviceSide, 0)                   \
    ROW(MSG_ISO_TRANSFER_ACK, 37, driverQueue, 4)              \
    ROW(MSG_FORGET_CONNECTION, 38, internal, 0)                \
    ROW(MSG_BIND_ACK, 39, event, 4)                            \
    ROW(MSG_RENAME_SERVER, 40, sentOnly, 0)                    \
    ROW(MSG_SERVER_CONFIG_CHANGED, 41, event, 169)             \
    ROW(MSG_SET_DEVICE_NICKNAME, 42, sentOnly, 0)              \
    ROW(MSG_SERVER_NOTICE, 45, event, 0)                       \
    ROW(MSG_SET_DEBUG_LEVEL, 46, sentOnly, 0)                  \
    ROW(MSG_SERVER_DEVICE_EVENT, 47, sentOnly, 0)              \
    ROW(MSG_PORT_POWER_CONTROL, 48, sentOnly, 0)               \
    ROW(MSG_PORT_POWER_CONTROL_ACK, 49, event, 4)              \
    ROW(MSG_DRIVER_REQUEST_50, 50, deviceSide, 0)              \
    ROW(MSG_DRIVER_REQUEST_51, 51, deviceSide, 0)              \
    ROW(MSG_DRIVER_PRIVATE_53, 53, deviceSide, 0)              \
    ROW(MSG_SERVER_REQUEST_54, 54, sentOnly, 0)                \
    ROW(MSG_START_SERVER_ADMIN, 55, event, 0)                  \
    ROW(MSG_SERVER_ADMIN_REQUEST, 56, sentOnly, 0)             \
    ROW(MSG_REMOTE_EXEC_RESPONSE, 57, event, 0)                \
    ROW(MSG_DRIVER_REQUEST_59, 59, deviceSide, 0)              \
    ROW(MSG_CALLBACK_60, 60, ignored, 0)                       \
    ROW(MSG_IGNORE_DEVICE, 61, sentOnly, 0)                    \
    ROW(MSG_ADD_REVERSE_CLIENT, 62, sentOnly, 0)               \
    ROW(MSG_REMOVE_REVERSE_CLIENT, 63, sentOnly, 0)            \
    ROW(MSG_LIST_REVERSE_CLIENTS, 64, sentOnly, 0)             \
    ROW(MSG_LIST_REVERSE_CLIENTS_ACK, 65, event, 0)            \
    ROW(MSG_USE_DEVICE_WITH_PASSWORD, 66, sentOnly, 0)         \
    ROW(MSG_REQUEST_USE_DEVICE, 67, event, 0)                  \
    ROW(MSG_SERVER_ADMIN_REQUEST_69, 69, sentOnly, 0)          \
    ROW(MSG_DRIVER_REQUEST_70, 70, deviceSide, 0)              \
    ROW(MSG_DRIVER_REPLY_71, 71, driverQueue, 0)               \
    ROW(MSG_DRIVER_REQUEST_72, 72, deviceSide, 0)              \
    ROW(MSG_DRIVER_REPLY_73, 73, driverQueue, 0)               \
    ROW(MSG_DRIVER_REQUEST_74, 74, deviceSide, 0)              \
    ROW(MSG_TOGGLE_TUVORI, 75, sentOnly, 0)                    \
    ROW(MSG_ISO_TRANSFER_ACK_PACKED, 76, driverQueue, 4)       \
    ROW(MSG_ISO_TRANSFER_77, 77, sentOnly, 0)                  \
    ROW(MSG_SERVER_REQUEST_78, 78, sentOnly, 0)                \
    ROW(MSG_SERVER_TEXT, 79, event, 0)                         \
    ROW(MSG_SERVER_REQUEST_80, 80, sentOnly, 0)                \
    ROW(MSG_SERVER_REQUEST_81, 81, sentOnly, 0)                \
    ROW(MSG_SERVER_ADDRESS_TIME_82, 82, event, 8)              \
    ROW(MSG_CLAIM_PORT, 83, sentOnly, 0)                       \
    ROW(MSG_RELEASE_PORT, 84, sentOnly, 0)                     \
    ROW(MSG_SERVER_REQUEST_85, 85, sentOnly, 0)                \
    ROW(MSG_SERVER_ADDRESS_TIME_86, 86, event, 4)              \
    ROW(MSG_AUTOPROBE_OFF, 87, sentOnly, 0)                    \
    ROW(MSG_AUTOPROBE_ON, 88, sentOnly, 0)                     \
    ROW(MSG_SERVER_REQUEST_89, 89, sentOnly, 0)                \
    ROW(MSG_AVAILABLE_GADGETS, 90, event, 4)                   \
    ROW(MSG_SEND_TO_GADGET, 91, event, 0)

enum MessageType : std::uint8_t {
#define QN_MESSAGE_TYPE(name, number, route, minimum) name = number,
    QN_MESSAGE_CATALOGUE(QN_MESSAGE_TYPE)
#undef QN_MESSAGE_TYPE
};

struct MessageRow {
    std::uint8_t type;
    const char* name;
    MessageRoute route;
    std::uint32_t minimumPayload;
};

inline constexpr MessageRow kMessageCatalogue[] = {
#define QN_MESSAGE_ROW(name, number, route, minimum) {name, #name, MessageRoute::route, minimum},
    QN_MESSAGE_CATALOGUE(QN_MESSAGE_ROW)
#undef QN_MESSAGE_ROW
};

// Where each type number's row is in the catalogue, so that a received message finds its
// row in one step; kNoMessageRow for a number that no row has.
inline constexpr std::uint8_t kNoMessageRow = 0xff;
static_assert(std::size(kMessageCatalogue) < kNoMessageRow);
inline constexpr std::array<std::uint8_t, 256> kMessageRowIndex = [] {
    std::array<std::uint8_t, 256> index{};
    index.fill(kNoMessageRow);
    for (std::size_t row = 0; row < std::size(kMessageCatalogue); ++row)
        index[kMessageCatalogue[row].type] = static_cast<std::uint8_t>(row);
    return index;
}();

// The row of a type; none for a type that this client does not know.
constexpr const MessageRow* findMessageRow(std::uint8_t type)
{
    const std::uint8_t row = kMessageRowIndex[type];
    return row == kNoMessageRow ? nullptr : &kMessageCatalogue[row];
}

// The shortest payload that a received message of the type must hold; 0 for an unknown type.
constexpr std::uint32_t minimumPayload(std::uint8_t type)
{
    const std::uint8_t row = kMessageRowIndex[type];
    return row == kNoMessageRow ? 0 : kMessageCatalogue[row].minimumPayload;
}

// Whether a received message holds the shortest payload of its type: the bytes that arrived
// count, not what its header claims.
inline bool holdsMinimumPayload(const Message& message)
{
    return message.payloadReader().size() >= minimumPayload(message.type());
}

// Logs a received message too short for its type (with the connection it came from, or whose
// device sent it) within the source's `shortMessages` limit; the message is to be dropped.
void logShortMessage(const Message& message, std::uint16_t connectionId, LogRateLimit& shortMessages);
