#pragma once
// Whether a kernel is recent enough for Raw Gadget, from its release text as uname gives
// it ("6.1.0-58-arm64").

#include <string_view>

// True for 5.1.9 and later: major, minor and micro version compared in this order, a missing
// minor or micro counting as 0. A text that does not begin with a version number is false.
bool kernelReleaseSupportsRawGadget(std::string_view release);
