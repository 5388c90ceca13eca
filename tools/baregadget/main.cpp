// qn-baregadget: the floor of isochronous streaming through Raw Gadget on this machine. A
// static program that presents, from memory, a device with one isochronous IN and one OUT
// endpoint (FloorDescriptors.h) on the first USB device controller, serves the host's one
// stream on them, prints what moved and ends. The tests of the virtual machine stream it
// the way they stream the client's device, whose figures it stands beside.
//   qn-baregadget [INTERVAL]
// INTERVAL: bInterval of both endpoints, a packet every 2^(INTERVAL-1) microframes (1 to
// 16; 4, 1 ms, when not given).

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "baregadget/BareGadget.h"
#include "qngadget/RawGadgetIo.h"
#include "qngadget/WakeUpSignal.h"

namespace {

constexpr int kFailed = 1;
constexpr int kUsageError = 2;
constexpr unsigned kDefaultInterval = 4;
constexpr unsigned kLongestInterval = 16;
constexpr const char* kControllers = "/sys/class/udc";

struct Controller {
    std::string device; // its entry in /sys/class/udc
    std::string driver; // the name its uevent file gives
};

std::optional<Controller> firstController()
{
    DIR* directory = opendir(kControllers);
    if (directory == nullptr)
        return std::nullopt;
    std::optional<Controller> found;
    while (const dirent* entry = readdir(directory)) {
        if (entry->d_name[0] == '.')
            continue;
        found = Controller{entry->d_name, ""};
        break;
    }
    closedir(directory);
    if (!found)
        return std::nullopt;
    std::ifstream uevent(std::string(kControllers) + "/" + found->device + "/uevent");
    const std::string key = "USB_UDC_NAME=";
    for (std::string line; std::getline(uevent, line);) {
        if (line.starts_with(key))
            found->driver = line.substr(key.size());
    }
    return found;
}

std::optional<unsigned> intervalArgument(int argc, char** argv)
{
    if (argc == 1)
        return kDefaultInterval;
    if (argc != 2)
        return std::nullopt;
    char* end = nullptr;
    const unsigned long value = std::strtoul(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || value < 1 || value > kLongestInterval)
        return std::nullopt;
    return static_cast<unsigned>(value);
}

int failed(const std::string& what)
{
    std::cerr << "qn-baregadget: " << what << std::endl;
    return kFailed;
}

} // namespace

int main(int argc, char** argv)
{
    const std::optional<unsigned> interval = intervalArgument(argc, argv);
    if (!interval) {
        std::cerr << "usage: qn-baregadget [INTERVAL from 1 to " << kLongestInterval << "]\n";
        return kUsageError;
    }
    const std::optional<Controller> controller = firstController();
    if (!controller || controller->driver.empty())
        return failed(std::string("no device controller in ") + kControllers);
    if (!installWakeUpHandler())
        return failed(std::string("cannot handle SIGUSR1: ") + std::strerror(errno));
    const std::unique_ptr<RawGadgetIo> io = openRawGadget();
    if (!io)
        return failed(std::string("cannot open Raw Gadget: ") + std::strerror(errno));
    if (io->init(controller->driver, controller->device, RAW_SPEED_HIGH) < 0 || io->run() < 0)
        return failed(std::string("cannot start Raw Gadget on ") + controller->device + ": " + std::strerror(errno));
    baregadget::BareGadget gadget(*io, static_cast<std::uint8_t>(*interval));
    std::string error;
    const std::string counts = gadget.serveOneStream(error);
    if (counts.empty())
        return failed(error);
    std::cout << counts << std::endl;
    return 0;
}
