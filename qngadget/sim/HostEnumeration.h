#pragma once
// The enumeration of a device as the Linux USB core does it, request by request, with its
// retries and its tolerance of missing parts (see SimulatedUsbHost::enumerate).

#include <optional>
#include <string>

#include "qngadget/sim/SimulatedUsbHost.h"

namespace usbsim {

// Null when a step that Linux cannot do without failed; `error` then says which, in the
// words of Linux's log.
std::optional<EnumeratedDevice> enumerateDevice(SimulatedUsbHost& host, const EnumerationOptions& options,
                                                std::string& error);

// A string descriptor's UTF-16LE text as UTF-8, up to a NUL as Linux reads it; a lone
// surrogate becomes U+FFFD.
std::string utf8FromUtf16(const std::uint8_t* data, std::size_t size);

} // namespace usbsim
