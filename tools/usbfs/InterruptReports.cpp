#include "usbfs/InterruptReports.h"

#include "usbfs/Descriptors.h"

#include <stdexcept>

namespace usbfs {

namespace {

std::string hex(const std::uint8_t* data, std::size_t length)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        text += kDigits[data[i] >> 4];
        text += kDigits[data[i] & 0x0f];
    }
    return text;
}

// A report of exactly a packet ends the transfer only when the transfer asks for no more.
std::size_t reportLength(const DeviceNode& node, const InterruptCommand& command)
{
    const auto packet = endpointPacketSize(node.descriptors(), command.target.interface, command.inEndpoint);
    if (!packet || *packet == 0)
        throw std::runtime_error("interface " + std::to_string(command.target.interface) +
                                 " has no usable endpoint " + endpointName(command.inEndpoint));
    return *packet;
}

}  // namespace

void readInterruptReports(const DeviceNode& node, const InterruptCommand& command, std::ostream& out)
{
    std::vector<std::uint8_t> report(reportLength(node, command));
    for (unsigned i = 0; i < command.count; ++i) {
        const std::size_t length = node.transfer(command.inEndpoint, report.data(), report.size());
        out << "interrupt report=" << hex(report.data(), length) << std::endl;
    }
}

}  // namespace usbfs
