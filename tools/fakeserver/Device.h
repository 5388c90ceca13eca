#pragma once

#include "fakeserver/DeviceMessages.h"
#include "fakeserver/DiskImage.h"
#include "fakeserver/SourcePattern.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fakeserver {

enum class Speed : std::uint8_t { Low = 0, Full = 1, High = 2, Super = 3 };

// What a bound device's bulk and interrupt endpoints do with data (EndpointBehaviours.h has
// the details); isochronous endpoints always stream IN and take OUT.
enum class DataBehaviour : std::uint8_t {
    // IN endpoints return the data that came to OUT endpoints.
    Echo,
    // IN endpoints return the device's pattern; OUT endpoints take everything and check it
    // against the pattern.
    SourceSink,
    // IN endpoints return the 8-byte input reports of a HID device; OUT endpoints take everything.
    Reports,
    // A USB stick: Bulk-Only Transport and SCSI commands on the device's disk image.
    Disk,
};

// How the server spoils its replies to the transfers of a device's data endpoints, so that a
// client's handling of them can be tested: each reply is followed by one that nobody asked
// for (a bulk IN reply of 256 KiB with the request's tag and a number that the client never
// sent), by a copy of itself, or by a copy for the other direction; or each bulk or interrupt
// IN reply that fills the length asked brings 64 KiB more, and each isochronous IN packet its
// data twice, in a slot as long.
enum class ReplyFault : std::uint8_t { None, Unasked, Duplicate, Long, Direction };

// One USB device that the server offers.
struct Device {
    // The device's address on the server, the key of every request about it.
    std::uint32_t address = 0;
    std::uint16_t idVendor = 0;
    std::uint16_t idProduct = 0;
    std::string vendor;
    std::string product;
    std::string serial;
    std::string nickname;
    Speed speed = Speed::High;
    // The device descriptor, then each configuration descriptor with its interface, endpoint
    // and class-specific descriptors: what a bind acknowledgement carries.
    std::vector<std::uint8_t> descriptors;
    // When set, the server binds the device only for this password.
    std::optional<std::string> password;
    // The user part that must come with the password; empty when none is expected.
    std::string userName;
    // When set, the server answers every use request with this result code.
    std::optional<std::int32_t> refusal;
    // When set, the server answers a use request this much later, as the device is then;
    // kNeverAnswered: not at all.
    std::optional<std::chrono::milliseconds> useAnswerDelay;
    static constexpr std::chrono::milliseconds kNeverAnswered = std::chrono::milliseconds::max();
    // The result code of every port power request for the device (0: switched).
    std::int32_t portPowerResult = 0;
    DataBehaviour behaviour = DataBehaviour::Echo;
    // What the SourceSink behaviour and isochronous IN endpoints send.
    SourcePattern pattern = SourcePattern::Zeros;
    // bInterval of the SourceSink device's isochronous endpoints: a packet every
    // 2^(isoInterval - 1) (micro)frames, as Linux's source/sink gadget takes it.
    std::uint8_t isoInterval = 4;
    // When set, the bulk IN request of this number (from 1, per binding) stalls its endpoint,
    // and so do the stallCount - 1 requests after it: a device that keeps stalling.
    std::optional<std::uint32_t> stallAfter;
    std::uint32_t stallCount = 1;
    // When set, every control request is answered as if it asked for this many bytes, and the
    // reply echoes this wLength: a server that does not hold its answers to the host's request.
    std::optional<std::uint16_t> echoedLength;
    // When set, each bind acknowledgement is followed by `count` header-only messages of this
    // type for the device: replies the client never asked for, while it presents the device.
    struct RepliesAfterBind {
        std::uint8_t type = 0;
        std::uint32_t count = 0;
    };
    std::optional<RepliesAfterBind> repliesAfterBind;
    ReplyFault replyFault = ReplyFault::None;
    // The blocks of the Disk behaviour, shared by every binding and copy of the device.
    std::shared_ptr<DiskImage> disk;
};

// The client holding a bound device, as the device-state messages name it.
struct BoundClient {
    Uuid connectionUuid{};
    std::string clientId;
    std::string hostName;
};

// The device-state fields describing the device in a state; the configuration and interface
// fields come from its descriptors, the client fields from the holder (none for a free device).
DeviceStateFields deviceStateFields(const Device& device, DeviceState state, const BoundClient& holder = {});

}  // namespace fakeserver
