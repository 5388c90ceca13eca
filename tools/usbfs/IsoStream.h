#pragma once

#include "usbfs/CommandLine.h"
#include "usbfs/DeviceNode.h"

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace usbfs {

// What the host saw of one direction of an isochronous stream.
struct IsoFigures {
    std::size_t urbs = 0;
    std::size_t packets = 0;
    std::size_t bytes = 0;
    // Packets by status: 0 for one moved, else the errno value, such as EXDEV for a packet
    // whose (micro)frame passed without the device ready for it.
    std::map<int, std::size_t> statuses;
    // Where in the stream (from 0) the first failed packets were.
    std::vector<std::size_t> failedAt;
    // IN packets that arrived off the pattern.
    std::size_t wrong = 0;
};

struct IsoStreamResult {
    IsoFigures in;
    IsoFigures out;
};

// Selects the command's alternate setting and keeps 4 isochronous URBs of 8 whole packets in
// flight on each of its endpoints until its time is up, then waits for those in flight and
// selects setting 0, as a driver ends a stream. OUT packets carry byte i % 63 at their byte
// i, which Linux's source/sink function and the fake server's source/sink device send with
// their pattern 1, and IN packets are checked for it. Throws std::system_error when a URB
// cannot be submitted or reaped, std::runtime_error when the interface lacks an endpoint.
IsoStreamResult runIsoStream(const DeviceNode& node, const IsoStreamCommand& command);

// "iso in packets=P urbs=U bytes=B statuses=0:N,EXDEV:N failed-at=I,J wrong=W" and the
// same for out, without wrong.
std::string isoLine(const char* direction, const IsoFigures& figures, bool withWrong);

}  // namespace usbfs
