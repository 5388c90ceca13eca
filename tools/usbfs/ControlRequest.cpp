#include "usbfs/ControlRequest.h"

#include "usbfs/ErrorName.h"
#include "usbfs/HexText.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <vector>

namespace usbfs {

bool sendControlRequest(const DeviceNode& node, const ControlCommand& command, std::ostream& out)
{
    const bool deviceToHost = (command.requestType & 0x80) != 0;
    std::vector<std::uint8_t> buffer = deviceToHost ? std::vector<std::uint8_t>(command.length) : command.data;
    usbdevfs_ctrltransfer request{};
    request.bRequestType = command.requestType;
    request.bRequest = command.request;
    request.wValue = command.value;
    request.wIndex = command.index;
    request.wLength = command.length;
    request.timeout = static_cast<unsigned>(kTransferTimeout.count());
    request.data = buffer.empty() ? nullptr : buffer.data();
    const int moved = ::ioctl(node.fd(), USBDEVFS_CONTROL, &request);
    if (moved < 0) {
        out << "control failed " << errorName(errno) << std::endl;
        return false;
    }
    out << "control ok length=" << moved;
    if (deviceToHost)
        out << " data=" << hexText(buffer.data(), static_cast<std::size_t>(moved));
    out << std::endl;
    return true;
}

}  // namespace usbfs
