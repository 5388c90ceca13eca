#pragma once
// Built and read with the fake server's own codec (Message.h), never the client's, so that
// the tests check the client's layouts against an independent reading.

#include "fakeserver/Message.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace fakeserver {

// The message types about the server's devices and the server itself.
enum DeviceMessageType : std::uint8_t {
    kUnbindDevice = 7,
    kClientReady = 9,
    kDeviceState = 16,
    kServerMessage = 24,
    kUseDevice = 25,
    kStopUsingDevice = 35,
    kBindAck = 39,
    kServerConfigChanged = 41,
    kSetDeviceNickname = 42,
    kServerNotice = 45,
    kPortPowerControl = 48,
    kPortPowerControlAck = 49,
    kAddReverseClient = 62,
    kRemoveReverseClient = 63,
    kListReverseClients = 64,
    kListReverseClientsAck = 65,
    kUseDeviceWithPassword = 66,
};

// Result codes of a bind acknowledgement.
inline constexpr std::int32_t kBindDone = 1;
inline constexpr std::int32_t kBindUnknownDevice = -1;
inline constexpr std::int32_t kBindPasswordWanted = -7;
inline constexpr std::int32_t kBindWrongPassword = -8;
inline constexpr std::int32_t kBindInUseByAnother = -9;

// Result codes of an unbind: 0 and above mean the device is released.
inline constexpr std::int32_t kUnbindDone = 0;
inline constexpr std::int32_t kUnbindKicked = 2;
inline constexpr std::int32_t kUnbindFailed = -1;

// The state byte of a device-state message: bit 0 offered, bit 1 bound by a client.
enum DeviceState : std::uint8_t {
    kDeviceGone = 0,
    kDeviceOffered = 1,
    kDeviceOfferedAndBound = 3,
};

using Uuid = std::array<std::uint8_t, 16>;

// A device-state message with every field present.
inline constexpr std::uint32_t kFullDeviceStatePayloadLength = 571;

// The fields of a device-state message. Texts are written as UTF-8 bytes, cut to their field,
// and NUL-padded.
struct DeviceStateFields {
    std::uint16_t idVendor = 0;
    std::uint16_t idProduct = 0;
    std::string vendor;
    std::string product;
    std::uint32_t address = 0;
    std::uint8_t state = kDeviceOffered;
    Uuid boundConnectionUuid{};
    std::array<std::uint8_t, 4> boundConnectionIp{};
    std::string nickname;
    std::uint8_t numConfigurations = 0;
    std::uint8_t numInterfacesInFirstConfiguration = 0;
    std::uint8_t firstInterfaceClass = 0;
    std::uint8_t firstInterfaceSubClass = 0;
    std::uint8_t firstInterfaceProtocol = 0;
    std::string clientId;
    std::array<std::uint8_t, 16> boundConnectionIp6{};
    std::string deviceSerial;
    std::string boundClientHostName;
    bool hideClientInfo = false;
    std::uint8_t parentHubPort = 0;
    std::uint32_t parentHubAddress = 0;
    std::array<std::uint8_t, 16> parentHubContainerId{};
    std::uint8_t parentHubContainerIdPrefix = 0;
    std::array<std::uint8_t, 16> containerId{};
    std::uint8_t containerIdPrefix = 0;
    std::uint8_t numPorts = 0;
    std::string boundTime;
    // The payload is cut to (or zero-padded up to) this length, as older servers send less.
    std::uint32_t payloadLength = kFullDeviceStatePayloadLength;
};

Message buildDeviceState(const DeviceStateFields& fields);

// A configuration-changed message with every field present.
inline constexpr std::uint32_t kFullConfigChangedPayloadLength = 192;

struct ConfigChangedFields {
    std::string name;
    std::string serial;
    bool rendezvousAvailable = false;
    bool rendezvousEnabled = false;
    std::array<std::uint8_t, 16> rendezvousId{};
    std::array<std::uint8_t, 4> rendezvousPin{};
    std::uint8_t rendezvousAuthorized = 0;
    // The payload is cut to (or zero-padded up to) this length; the fields beyond a cut are not sent.
    std::uint32_t payloadLength = kFullConfigChangedPayloadLength;
};

Message buildConfigChanged(const ConfigChangedFields& fields);

// The answer to a use request: the result, then the device's speed (0 low, 1 full, 2 high,
// 3 super) and its descriptors, device descriptor first. A refusal carries speed 0 and no
// descriptors.
Message buildBindAck(std::uint32_t address, std::int32_t result, std::uint8_t speed = 0,
                     std::span<const std::uint8_t> descriptors = {});
Message buildUnbind(std::uint32_t address, std::int32_t result);
Message buildPortPowerAck(std::uint32_t address, std::int32_t result);
// A message of any type for the device with no payload.
Message buildEmptyForDevice(std::uint8_t type, std::uint32_t address);

// Texts for the client's user, each sent with a terminating NUL.
Message buildServerMessage(const std::string& text);
// A notice's text follows 32 bytes that the client skips.
Message buildServerNotice(const std::string& text);
Message buildReverseClientList(const std::string& list);

}  // namespace fakeserver
