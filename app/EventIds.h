/*
 * Defines the client's event ids once, as a list macro that takes a row macro and applies it to
 * each name and number pair, so every user builds its own form of the list by passing a different
 * row macro. The enum below and the switch in eventIdName are the two users, which keeps each name
 * and its number in step: a row added here gets both a constant and a printable name with no other
 * edit. The rows need not be sorted. A repeated name breaks the enum, though, and a repeated
 * number breaks the switch with duplicate case labels, so each must appear once.
 */
#pragma once
// The thread-event vocabulary: every event id of the client. The ids are fixed numbers
// shared with front ends and XML event requests; numbers that are missing are unused.
// The enum and the names are both built from this one list.

// name, number
#define QN_EVENT_IDS(ROW)                               \
    ROW(EVT_PORT_POWER_CONTROL, 1)                      \
    ROW(EVT_SET_SERVER_DEVICE_EVENT, 2)                 \
    ROW(EVT_SET_CLIENT_DEVICE_HOOK, 3)                  \
    ROW(EVT_DEBUG_MODE_FINISHED, 4)                     \
    ROW(EVT_DEBUG_MODE_REQUEST, 5)                      \
    ROW(EVT_SET_DRIVER_DEBUG_LEVEL, 6)                  \
    ROW(EVT_SET_CONNECTION_DEBUG_LEVEL, 7)              \
    ROW(EVT_STATUS_TEXT, 8)                             \
    ROW(EVT_APPLY_AUTO_FIND, 10)                        \
    ROW(EVT_LOOKUP_SERVER_FOUND, 12)                    \
    ROW(EVT_AUTO_REFRESH_LOOKUP, 13)                    \
    ROW(EVT_CONNECTION_STATE, 14)                       \
    ROW(EVT_DEVICE_STATE, 15)                           \
    ROW(EVT_PERFORM_USE_DEVICE, 16)                     \
    ROW(EVT_PERFORM_STOP_USING_DEVICE, 17)              \
    ROW(EVT_RENAME_SERVER, 18)                          \
    ROW(EVT_LOOKUP_STATE_CONTROL, 20)                   \
    ROW(EVT_MANUAL_HUB_ADD, 21)                         \
    ROW(EVT_MANUAL_HUB_REMOVE, 22)                      \
    ROW(EVT_TUVORI_HUB_ADD, 23)                         \
    ROW(EVT_TUVORI_HUB_REMOVE, 24)                      \
    ROW(EVT_SET_DEVICE_NICKNAME, 25)                    \
    ROW(EVT_DEVICE_RENAME, 26)                          \
    ROW(EVT_MESSAGE_BOX_COALESCABLE, 27)                \
    ROW(EVT_MESSAGE_BOX, 28)                            \
    ROW(EVT_APP_EXIT_REQUEST, 29)                       \
    ROW(EVT_CLOSE_CONNECTION, 31)                       \
    ROW(EVT_SHUTDOWN_LOOKUPS, 32)                       \
    ROW(EVT_CONNECTION_MANAGER_STOPPED, 33)             \
    ROW(EVT_APP_SHUTDOWN_COMPLETE, 34)                  \
    ROW(EVT_SHUTDOWN_DRIVER, 35)                        \
    ROW(EVT_SHOW_WINDOW, 37)                            \
    ROW(EVT_SERVER_CONFIG_CHANGED, 38)                  \
    ROW(EVT_LOG_ITEM, 39)                               \
    ROW(EVT_CLEAR_LOG, 42)                              \
    ROW(EVT_LOG_CLEARED, 43)                            \
    ROW(EVT_BIND_ACK, 45)                               \
    ROW(EVT_UNBIND_ACK, 46)                             \
    ROW(EVT_TOGGLE_AUTO_FIND, 47)                       \
    ROW(EVT_TOGGLE_AUTO_USE_ALL, 48)                    \
    ROW(EVT_AUTO_USE_HUB_SET, 49)                       \
    ROW(EVT_AUTO_USE_DEVICE_PORT_SET, 50)               \
    ROW(EVT_AUTO_USE_DEVICE_SET, 51)                    \
    ROW(EVT_AUTO_USE_PORT_SET, 52)                      \
    ROW(EVT_TOGGLE_AUTO_USE_DEVICE_PORT, 53)            \
    ROW(EVT_TOGGLE_AUTO_USE_DEVICE, 54)                 \
    ROW(EVT_TOGGLE_AUTO_USE_HUB, 55)                    \
    ROW(EVT_TOGGLE_AUTO_USE_PORT, 56)                   \
    ROW(EVT_REQUEST_USE_DEVICE, 57)                     \
    ROW(EVT_REQUEST_STOP_USING_DEVICE, 58)              \
    ROW(EVT_SET_REVERSE_LOOKUP, 59)                     \
    ROW(EVT_SET_SSL_REVERSE_LOOKUP, 60)                 \
    ROW(EVT_DISCONNECT_ALL, 61)                         \
    ROW(EVT_CUSTOM_COMMAND, 62)                         \
    ROW(EVT_DRIVER_COMMAND, 63)                         \
    ROW(EVT_SERVER_REQUEST_54, 64)                      \
    ROW(EVT_START_SERVER_ADMIN, 65)                     \
    ROW(EVT_SERVER_ADMIN_REQUEST, 66)                   \
    ROW(EVT_REMOTE_EXEC_RESPONSE, 67)                   \
    ROW(EVT_SERVER_ADMIN_REQUEST_69, 70)                \
    ROW(EVT_DEVICE_BUSY, 71)                            \
    ROW(EVT_IGNORE_DEVICE_REQUEST, 72)                  \
    ROW(EVT_IGNORE_DEVICE, 73)                          \
    ROW(EVT_ADD_REVERSE_CLIENT, 74)                     \
    ROW(EVT_REMOVE_REVERSE_CLIENT, 75)                  \
    ROW(EVT_LIST_REVERSE_CLIENTS, 76)                   \
    ROW(EVT_LIST_REVERSE_CLIENTS_ACK, 77)               \
    ROW(EVT_SET_TRACE_MESSAGES, 78)                     \
    ROW(EVT_REQUEST_DEVICE_PASSWORD, 79)                \
    ROW(EVT_USE_DEVICE_WITH_PASSWORD, 80)               \
    ROW(EVT_DEVICE_PASSWORD_REQUIRED, 81)               \
    ROW(EVT_GET_SSL_PASSWORD, 82)                       \
    ROW(EVT_CUSTOM_EVENT, 83)                           \
    ROW(EVT_RENAME_SERVER_BY_HOST_PORT, 84)             \
    ROW(EVT_CLEAR_AUTO_USE, 85)                         \
    ROW(EVT_STOP_USING_ALL, 86)                         \
    ROW(EVT_STOP_USING_ALL_LOCAL, 87)                   \
    ROW(EVT_POWER_CYCLE_PORT, 88)                       \
    ROW(EVT_INSTALL_SERVICE_CHECK, 89)                  \
    ROW(EVT_IPC_REQUEST, 90)                            \
    ROW(EVT_SERVER_BOUND, 91)                           \
    ROW(EVT_TUVORI_RENDEZVOUS_CONNECTION_AVAILABLE, 93) \
    ROW(EVT_TOGGLE_TUVORI, 94)                          \
    ROW(EVT_MANUAL_LOOKUP_RETRY, 95)                    \
    ROW(EVT_SERVER_REQUEST_78, 101)                     \
    ROW(EVT_SERVER_TEXT, 102)                           \
    ROW(EVT_SERVER_REQUEST_80, 103)                     \
    ROW(EVT_OS_SERIAL_DEVICE_ADDED, 104)                \
    ROW(EVT_OS_SERIAL_DEVICE_BOUND, 105)                \
    ROW(EVT_SERVER_REQUEST_81, 106)                     \
    ROW(EVT_SERVER_ADDRESS_TIME_82, 107)                \
    ROW(EVT_SUSPEND_SERVER_CONNECTIONS, 108)            \
    ROW(EVT_RESUME_SERVER_CONNECTIONS, 109)             \
    ROW(EVT_CLAIM_PORT, 110)                            \
    ROW(EVT_RELEASE_PORT, 111)                          \
    ROW(EVT_OS_VIDEO_DEVICE_ADDED, 112)                 \
    ROW(EVT_OS_VIDEO_DEVICE_BOUND, 113)                 \
    ROW(EVT_OS_DEVICE_ADDED_114, 114)                   \
    ROW(EVT_OS_DEVICE_BOUND_115, 115)                   \
    ROW(EVT_OS_DEVICE_ADDED_117, 117)                   \
    ROW(EVT_OS_DEVICE_BOUND_118, 118)                   \
    ROW(EVT_PORT_POWER_CONTROL_ACK, 126)                \
    ROW(EVT_OS_DEVICE_ADDED_128, 128)                   \
    ROW(EVT_OS_DEVICE_BOUND_129, 129)                   \
    ROW(EVT_OS_AUDIO_CAPTURE_DEVICE_ADDED, 131)         \
    ROW(EVT_OS_AUDIO_CAPTURE_DEVICE_BOUND, 132)         \
    ROW(EVT_FRONT_END_142, 142)                         \
    ROW(EVT_FRONT_END_143, 143)                         \
    ROW(EVT_SERVER_REQUEST_85, 145)                     \
    ROW(EVT_SERVER_ADDRESS_TIME_86, 146)                \
    ROW(EVT_AUTOPROBE_OFF, 147)                         \
    ROW(EVT_AUTOPROBE_ON, 148)                          \
    ROW(EVT_MULTICAST_LOOKUP_151, 151)                  \
    ROW(EVT_SERVER_REQUEST_89, 152)                     \
    ROW(EVT_AVAILABLE_GADGETS, 153)                     \
    ROW(EVT_SEND_TO_GADGET, 154)                        \
    ROW(EVT_FRONT_END_155, 155)

// Unscoped and based on int, so each constant converts to int without a cast; that lets the ids
// serve as case labels in the int switch of eventIdName and pass wherever an int id is taken. A
// number that no row names, such as 9 or 11, has no constant and no name. The local device kinds
// pair an added id at n with a bound id at n + 1, as in 104 and 105, 112 and 113, or 131 and 132.
enum EventId : int {
// Turns each row into an enumerator with its explicit number and a trailing comma, which C++
// allows after the last enumerator too. For example, ROW(EVT_BIND_ACK, 45) becomes EVT_BIND_ACK =
// 45,. Because every enumerator is numbered explicitly, the gaps in the list create no implicit
// values, and moving a row within the list changes no number.
#define QN_EVENT_ID(name, number) name = number,
    // Applies the row macro to every row in list order, giving one enumerator per row. The #undef
    // that follows keeps the helper name from leaking into the files that include this header, so
    // a later file may define a helper under that name without a clash.
    QN_EVENT_IDS(QN_EVENT_ID)
#undef QN_EVENT_ID
};

// The name of an id ("EVT_BIND_ACK"), or "" for an unused number.
const char* eventIdName(int id);
