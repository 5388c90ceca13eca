// qn-usbfs: drives a USB device from the host side through usbfs, for the tests that run
// the client against a real host controller inside a virtual machine.

#include "usbfs/BadWrapper.h"
#include "usbfs/Bench.h"
#include "usbfs/ClaimedInterface.h"
#include "usbfs/CommandLine.h"
#include "usbfs/ControlRequest.h"
#include "usbfs/DeviceNode.h"
#include "usbfs/InterruptReports.h"
#include "usbfs/IsoStream.h"
#include "usbfs/Loopback.h"
#include "usbfs/ScsiPassThrough.h"
#include "usbfs/SysfsDevices.h"

#include <cstdio>
#include <iostream>
#include <stdexcept>

namespace {

// Exit codes: 0 when the command succeeds, 1 when it ran and failed or threw, 2 when the command
// line could not be parsed.
constexpr int kFailed = 1;
constexpr int kUsageError = 2;

// One overload per command alternative; the std::visit in main picks the overload by the type the
// Command variant holds.
int run(const usbfs::HelpCommand&)
{
    std::cout << usbfs::usage();
    return 0;
}

int run(const usbfs::FindCommand& command)
{
    const auto device = usbfs::waitForDevice(usbfs::kSysfsUsbDevices, command.vendor, command.product,
                                             std::chrono::seconds(command.seconds));
    if (!device) {
        std::fprintf(stderr, "qn-usbfs: no device %04x:%04x\n", command.vendor, command.product);
        return kFailed;
    }
    // Prints the sysfs name and node path on one line separated by a space; std::endl flushes it
    // before the process exits.
    std::cout << device->sysfsName << ' ' << device->nodePath << std::endl;
    return 0;
}

int run(const usbfs::GoneCommand& command)
{
    if (usbfs::waitUntilGone(usbfs::kSysfsUsbDevices, command.sysfsName, std::chrono::seconds(command.seconds)))
        return 0;
    std::cerr << "qn-usbfs: " << command.sysfsName << " is still there\n";
    return kFailed;
}

int run(const usbfs::LoopbackCommand& command)
{
    // The claim is built after the node and destroyed before it, by C++ destruction order, so the
    // interface is released while the node is still open.
    const usbfs::DeviceNode node(command.target.devicePath);
    const usbfs::ClaimedInterface claim(node, command.target.interface);
    return usbfs::runLoopback(node, command, std::cout, std::cerr) ? 0 : kFailed;
}

int run(const usbfs::InterruptCommand& command)
{
    const usbfs::DeviceNode node(command.target.devicePath);
    const usbfs::ClaimedInterface claim(node, command.target.interface);
    usbfs::readInterruptReports(node, command, std::cout);
    return 0;
}

int run(const usbfs::BenchCommand& command)
{
    const usbfs::DeviceNode node(command.target.devicePath);
    const usbfs::ClaimedInterface claim(node, command.target.interface);
    std::cout << usbfs::benchLine(command, usbfs::runBench(node, command)) << std::endl;
    return 0;
}

int run(const usbfs::IsoStreamCommand& command)
{
    const usbfs::DeviceNode node(command.target.devicePath);
    const usbfs::ClaimedInterface claim(node, command.target.interface);
    const usbfs::IsoStreamResult result = usbfs::runIsoStream(node, command);
    // Both directions are printed, but only wrong IN data decides the exit code.
    std::cout << usbfs::isoLine("in", result.in, true) << '\n' << usbfs::isoLine("out", result.out, false) << std::endl;
    return result.in.wrong == 0 ? 0 : kFailed;
}

int run(const usbfs::WrapperCommand& command)
{
    const usbfs::DeviceNode node(command.target.devicePath);
    const usbfs::ClaimedInterface claim(node, command.target.interface);
    return usbfs::sendBadWrapper(node, command, std::cout) ? 0 : kFailed;
}

int run(const usbfs::ScsiCommand& command)
{
    // Goes through the disk rather than a usbfs node, so nothing is claimed; once the ioctl
    // succeeds it exits 0 whatever SCSI status came back, leaving the caller to judge the printed
    // line.
    std::cout << usbfs::scsiLine(usbfs::runScsiCommand(command)) << std::endl;
    return 0;
}

int run(const usbfs::ControlCommand& command)
{
    const usbfs::DeviceNode node(command.devicePath);
    // Control requests are sent on the node without claiming an interface.
    return usbfs::sendControlRequest(node, command, std::cout) ? 0 : kFailed;
}

int run(const usbfs::AbandonCommand& command)
{
    const usbfs::DeviceNode node(command.request.devicePath);
    return usbfs::abandonControlRequest(node, command, std::cout) ? 0 : kFailed;
}

}  // namespace

int main(int argc, char** argv)
{
    usbfs::Command command;
    try {
        // argv[0], the program name, is left out of what gets parsed.
        command = usbfs::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::invalid_argument& error) {
        std::cerr << "qn-usbfs: " << error.what() << '\n' << usbfs::usage();
        return kUsageError;
    }
    try {
        // Any exception from a command, such as std::system_error from opening a node or from
        // SG_IO, ends here as one message and exit code 1.
        return std::visit([](const auto& c) { return run(c); }, command);
    } catch (const std::exception& error) {
        std::cerr << "qn-usbfs: " << error.what() << '\n';
        return kFailed;
    }
}
