#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace usbfs {

struct HelpCommand {};

struct FindCommand {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    unsigned seconds = 0;  // 0: look once
};

struct GoneCommand {
    std::string sysfsName;  // a plain name inside /sys/bus/usb/devices, never a path
    unsigned seconds = 0;
};

// The interface of an opened device node that a transfer command claims.
struct InterfaceTarget {
    std::string devicePath;
    unsigned interface = 0;
};

struct LoopbackCommand {
    InterfaceTarget target;
    std::uint8_t outEndpoint = 0;
    std::uint8_t inEndpoint = 0;
    std::vector<std::size_t> sizes;
};

struct InterruptCommand {
    InterfaceTarget target;
    std::uint8_t inEndpoint = 0;
    unsigned count = 0;
};

enum class Direction { In, Out };

struct BenchCommand {
    InterfaceTarget target;
    Direction direction = Direction::In;
    std::uint8_t endpoint = 0;
    std::size_t size = 0;
    unsigned seconds = 0;
};

// A stream through an isochronous IN and OUT endpoint pair of an alternate setting.
struct IsoStreamCommand {
    InterfaceTarget target;
    unsigned alternate = 0;
    std::uint8_t inEndpoint = 0;
    std::uint8_t outEndpoint = 0;
    unsigned seconds = 0;
};

// How a Bulk-Only command block wrapper is broken.
enum class WrapperFault { Signature, Length };

struct WrapperCommand {
    InterfaceTarget target;
    std::uint8_t outEndpoint = 0;
    std::uint8_t inEndpoint = 0;
    WrapperFault fault = WrapperFault::Signature;
};

// A SCSI command passed through to a disk such as /dev/sda.
struct ScsiCommand {
    std::string disk;
    std::uint32_t length = 0;  // of the data-in stage; 0 for none
    std::vector<std::uint8_t> block;
};

// One request on endpoint 0 of a device node. A host-to-device request carries `data` (none:
// no data stage); a device-to-host one reads up to `length` bytes.
struct ControlCommand {
    std::string devicePath;
    std::uint8_t requestType = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::vector<std::uint8_t> data;
    std::uint16_t length = 0;
};

// A device-to-host request on endpoint 0 that the host gives up after `milliseconds`, as a
// driver unlinks its URB.
struct AbandonCommand {
    ControlCommand request;
    unsigned milliseconds = 0;
};

using Command = std::variant<HelpCommand, FindCommand, GoneCommand, LoopbackCommand, InterruptCommand, BenchCommand,
                             IsoStreamCommand, WrapperCommand, ScsiCommand, ControlCommand, AbandonCommand>;

// A loopback block is held in memory twice, so its size is bounded.
inline constexpr std::size_t kLargestLoopbackSize = 16 * 1024 * 1024;
// The largest URB that bench submits; four of them stay well inside usbfs's memory limit.
inline constexpr std::size_t kLargestBenchSize = 64 * 1024;
// The data stage of a control request that the command line takes.
inline constexpr std::size_t kLargestControlLength = 4096;
// The data a passed-through SCSI command may bring in.
inline constexpr std::uint32_t kLargestScsiLength = 64 * 1024;

// Parses the arguments after the program name; throws std::invalid_argument with a message
// for the user.
Command parseCommandLine(const std::vector<std::string>& arguments);
std::string usage();

}  // namespace usbfs
