// Raw Gadget and device-controller set-up of the real client.
//
// Preparing the kernel module and the controller is not built yet, so the check fails
// with a text that says so: the real client cannot present devices without it.
#include "qngadget/RawGadgetSetup.h"

namespace {
std::string lastError;
}

bool bindAndCloseRawGadget()
{
    lastError = "Raw Gadget set-up is not built into this client yet; the client cannot present USB devices";
    return false;
}

std::string rawGadgetSetupError()
{
    return lastError;
}

std::string udcDriverName()
{
    return {};
}

std::string udcDeviceName()
{
    return {};
}
