/*
 * Builds a 31-byte Bulk-Only command block wrapper for TEST UNIT READY and breaks it by signature
 * or by length. It sends the wrapper with node.transfer on the OUT endpoint, then tries to read a
 * 13-byte status from the IN endpoint. A std::system_error carrying EPIPE from either transfer
 * counts as the stall; other system errors are reported by name, and exceptions of any other type
 * pass through.
 */
#include "usbfs/BadWrapper.h"

#include "usbfs/ErrorName.h"

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <vector>

namespace usbfs {

namespace {

constexpr std::size_t kWrapperSize = 31;
constexpr std::size_t kStatusSize = 13;
constexpr std::uint8_t kTestUnitReadyLength = 6;

// "USBC", a tag, no data, unit 0 and TEST UNIT READY (all zero), broken as the fault says.
std::vector<std::uint8_t> badWrapper(WrapperFault fault)
{
    std::vector<std::uint8_t> wrapper(kWrapperSize, 0);
    wrapper[0] = 'U';
    wrapper[1] = 'S';
    wrapper[2] = 'B';
    wrapper[3] = fault == WrapperFault::Signature ? 'X' : 'C';
    wrapper[4] = 0x5a;  // the tag
    // Byte 14 is the command block length; the data length in bytes 8 to 11, the flags and the
    // unit stay zero.
    wrapper[14] = kTestUnitReadyLength;
    if (fault == WrapperFault::Length)
        wrapper.pop_back();
    return wrapper;
}

}  // namespace

bool sendBadWrapper(const DeviceNode& node, const WrapperCommand& command, std::ostream& out)
{
    std::vector<std::uint8_t> wrapper = badWrapper(command.fault);
    try {
        node.transfer(command.outEndpoint, wrapper.data(), wrapper.size());
        std::vector<std::uint8_t> status(kStatusSize);
        const std::size_t got = node.transfer(command.inEndpoint, status.data(), status.size());
        out << "wrapper answered " << got << " bytes" << std::endl;
    } catch (const std::system_error& error) {
        // Checked first, whichever of the two transfers stalled.
        if (error.code().value() == EPIPE) {
            out << "wrapper stalled" << std::endl;
            return true;
        }
        out << "wrapper failed " << errorName(error.code().value()) << std::endl;
    }
    return false;
}

}  // namespace usbfs
