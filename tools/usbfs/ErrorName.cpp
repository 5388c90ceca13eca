/*
 * Names an errno value, or gives "errno N" when glibc knows no name.
 */
#include "usbfs/ErrorName.h"

#include <cstring>

namespace usbfs {

std::string errorName(int error)
{
    if (const char* name = strerrorname_np(error))
        return name;
    return "errno " + std::to_string(error);
}

}  // namespace usbfs
