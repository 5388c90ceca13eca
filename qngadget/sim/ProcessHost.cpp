// The simulated platform's Raw Gadget device: every gadget file of the process is on one
// simulated host, which exercises each device that connects (see HostExercise.h). The
// environment variable QNCLIENT_SIM_HOST_REPORT names the exercise's report file.
#include <cstdlib>

#include "qngadget/RawGadgetIo.h"
#include "qngadget/sim/HostExercise.h"
#include "qngadget/sim/SimulatedUsbHost.h"

namespace {

std::string reportPath()
{
    const char* path = std::getenv("QNCLIENT_SIM_HOST_REPORT");
    return path ? path : "";
}

// Made at the first open; at exit the exercise shuts the host down and joins its thread
// before the host goes.
struct ProcessHost {
    usbsim::SimulatedUsbHost host;
    usbsim::HostExercise exercise{host, reportPath()};
};

ProcessHost& processHost()
{
    static ProcessHost instance;
    return instance;
}

} // namespace

std::unique_ptr<RawGadgetIo> openRawGadget()
{
    return processHost().host.open();
}
