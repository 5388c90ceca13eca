#include "usbfs/InterruptReports.h"

#include "usbfs/Descriptors.h"
#include "usbfs/HexText.h"

#include <stdexcept>

namespace usbfs {

namespace {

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
        out << "interrupt report=" << hexText(report.data(), length) << std::endl;
    }
}

}  // namespace usbfs
