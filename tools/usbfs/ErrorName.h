#pragma once

#include <string>

namespace usbfs {

// The symbolic name of an errno value, such as ETIMEDOUT, for output that scripts read.
std::string errorName(int error);

}  // namespace usbfs
