#pragma once
// Whether gadget mode can work on this machine: Raw Gadget and a USB device controller.
// The real set-up and a simulated one implement these; each executable links one.

#include <string>

// The whole check, ending with a trial open of Raw Gadget. False: see rawGadgetSetupError().
bool bindAndCloseRawGadget();

// The reason of the last failure of bindAndCloseRawGadget().
std::string rawGadgetSetupError();

// The device controller that the check found, as the gadget's initialisation names it:
// the controller's driver name and its device name. Empty before a successful check.
std::string udcDriverName();
std::string udcDeviceName();
