#pragma once
// Whether gadget mode can work on this machine: Raw Gadget and a USB device controller.
// The real set-up and a simulated one implement these; each executable links one.

#include <string>

// The whole check, ending with a trial open of Raw Gadget. False: see rawGadgetSetupError().
bool bindAndCloseRawGadget();

// The reason of the last failure of bindAndCloseRawGadget().
std::string rawGadgetSetupError();
