// Raw Gadget set-up of the simulated platform: the simulated device controller is always
// present, so the check passes.
#include "qngadget/RawGadgetSetup.h"

bool bindAndCloseRawGadget()
{
    return true;
}

std::string rawGadgetSetupError()
{
    return {};
}
