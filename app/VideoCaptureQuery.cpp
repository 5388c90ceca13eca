#include "app/VideoCaptureQuery.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

#include "app/UniqueFd.h"

namespace {

// The kernel ends these fields with a zero byte; a field that fills its array ends there.
template <std::size_t N>
std::string fieldText(const __u8 (&field)[N])
{
    return std::string(std::begin(field), std::find(std::begin(field), std::end(field), 0));
}

} // namespace

std::optional<VideoCaptureIdentity> queryVideoCapture(const std::string& node)
{
    // Not blocking: a device slow to open must not hold up the monitor's stop.
    UniqueFd device(open(node.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
    if (!device)
        return std::nullopt;
    v4l2_fmtdesc format {};
    format.index = 0;
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    v4l2_capability capability {};
    const bool answered = ioctl(device.get(), VIDIOC_ENUM_FMT, &format) == 0 && ioctl(device.get(), VIDIOC_QUERYCAP, &capability) == 0;
    device.reset();
    if (!answered)
        return std::nullopt;
    return VideoCaptureIdentity{fieldText(capability.card), fieldText(capability.bus_info)};
}
