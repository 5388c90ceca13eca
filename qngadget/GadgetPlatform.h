#pragma once
// How the gadget reaches this machine's USB device controller: the opener of Raw Gadget
// files and the controller that the start-up's set-up found.

#include <functional>
#include <memory>
#include <string>

#include "qngadget/RawGadgetIo.h"

struct GadgetPlatform {
    // Null with errno set when Raw Gadget cannot be opened.
    std::function<std::unique_ptr<RawGadgetIo>()> open;
    std::string udcDriverName;
    std::string udcDeviceName;
};
