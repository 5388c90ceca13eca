// Raw Gadget set-up of the simulated platform: the simulated device controller is always
// present, so the check passes, and it carries the names of the kernel's dummy controller.
#include "qngadget/RawGadgetSetup.h"

bool bindAndCloseRawGadget()
{
    return true;
}

std::string rawGadgetSetupError()
{
    return {};
}

std::string udcDriverName()
{
    return "dummy_udc";
}

std::string udcDeviceName()
{
    return "dummy_udc.0";
}
