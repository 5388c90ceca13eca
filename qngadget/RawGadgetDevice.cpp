// Raw Gadget of this machine: each request is the kernel's ioctl on the open
// /dev/raw-gadget file.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/raw_gadget.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <mutex>
#include <utility>
#include <vector>

#include "app/UniqueFd.h"
#include "qngadget/RawGadgetIo.h"

// The requests as the client was built against them; a header that numbers them otherwise
// would make every request fail.
static_assert(USB_RAW_IOCTL_INIT == 0x41015500);
static_assert(USB_RAW_IOCTL_RUN == 0x5501);
static_assert(USB_RAW_IOCTL_EVENT_FETCH == 0x80085502);
static_assert(USB_RAW_IOCTL_EP0_WRITE == 0x40085503);
static_assert(USB_RAW_IOCTL_EP0_READ == 0xC0085504);
static_assert(USB_RAW_IOCTL_EP_ENABLE == 0x40095505);
static_assert(USB_RAW_IOCTL_EP_DISABLE == 0x40045506);
static_assert(USB_RAW_IOCTL_EP_WRITE == 0x40085507);
static_assert(USB_RAW_IOCTL_EP_READ == 0xC0085508);
static_assert(USB_RAW_IOCTL_CONFIGURE == 0x5509);
static_assert(USB_RAW_IOCTL_VBUS_DRAW == 0x4004550A);
static_assert(USB_RAW_IOCTL_EPS_INFO == 0x83C0550B);
static_assert(USB_RAW_IOCTL_EP0_STALL == 0x550C);
static_assert(USB_RAW_IOCTL_EP_SET_HALT == 0x4004550D);
static_assert(sizeof(usb_raw_init) == 257);
static_assert(int{USB_RAW_EVENT_CONNECT} == int{RAW_EVENT_CONNECT} &&
              int{USB_RAW_EVENT_CONTROL} == int{RAW_EVENT_CONTROL});
static_assert(int{USB_SPEED_LOW} == int{RAW_SPEED_LOW} && int{USB_SPEED_FULL} == int{RAW_SPEED_FULL} &&
              int{USB_SPEED_HIGH} == int{RAW_SPEED_HIGH} && int{USB_SPEED_SUPER} == int{RAW_SPEED_SUPER});

namespace {

// An event with room for the 8 bytes of a setup packet.
constexpr std::size_t kEventDataSize = 8;

class RawGadgetDevice final : public RawGadgetIo {
public:
    explicit RawGadgetDevice(UniqueFd fd) : fd(std::move(fd)) {}

    int init(const std::string& driverName, const std::string& deviceName, std::uint8_t speed) override
    {
        usb_raw_init arg = {};
        driverName.copy(reinterpret_cast<char*>(arg.driver_name), UDC_NAME_LENGTH_MAX - 1);
        deviceName.copy(reinterpret_cast<char*>(arg.device_name), UDC_NAME_LENGTH_MAX - 1);
        arg.speed = speed;
        return ioctl(fd.get(), USB_RAW_IOCTL_INIT, &arg);
    }

    int run() override { return ioctl(fd.get(), USB_RAW_IOCTL_RUN, 0); }

    int fetchEvent(RawGadgetEvent& event) override
    {
        alignas(usb_raw_event) std::uint8_t buffer[sizeof(usb_raw_event) + kEventDataSize] = {};
        auto* raw = reinterpret_cast<usb_raw_event*>(buffer);
        raw->length = kEventDataSize;
        const int result = ioctl(fd.get(), USB_RAW_IOCTL_EVENT_FETCH, raw);
        if (result < 0)
            return result;
        event.type = raw->type;
        event.length = std::min<std::uint32_t>(raw->length, sizeof event.data);
        std::memcpy(event.data, raw->data, event.length);
        return result;
    }

    int ep0Read(std::uint8_t* data, std::uint32_t length) override
    {
        const std::lock_guard<std::mutex> guard(ep0Lock);
        return transfer(USB_RAW_IOCTL_EP0_READ, 0, data, length, true);
    }
    int ep0Write(const std::uint8_t* data, std::uint32_t length, bool zeroPacket) override
    {
        const std::lock_guard<std::mutex> guard(ep0Lock);
        return transfer(USB_RAW_IOCTL_EP0_WRITE, 0, const_cast<std::uint8_t*>(data), length, false,
                        zeroPacket ? USB_RAW_IO_FLAGS_ZERO : 0);
    }
    int ep0Stall() override
    {
        const std::lock_guard<std::mutex> guard(ep0Lock);
        return ioctl(fd.get(), USB_RAW_IOCTL_EP0_STALL, 0);
    }

    int enableEndpoint(const std::uint8_t (&descriptor)[kRawEndpointDescriptorSize]) override
    {
        usb_endpoint_descriptor arg = {};
        static_assert(sizeof arg == kRawEndpointDescriptorSize);
        std::memcpy(&arg, descriptor, sizeof arg);
        return ioctl(fd.get(), USB_RAW_IOCTL_EP_ENABLE, &arg);
    }
    int disableEndpoint(std::uint32_t handle) override { return ioctl(fd.get(), USB_RAW_IOCTL_EP_DISABLE, handle); }
    int writeEndpoint(std::uint32_t handle, const std::uint8_t* data, std::uint32_t length) override
    {
        return transfer(USB_RAW_IOCTL_EP_WRITE, handle, const_cast<std::uint8_t*>(data), length, false);
    }
    int readEndpoint(std::uint32_t handle, std::uint8_t* data, std::uint32_t length) override
    {
        return transfer(USB_RAW_IOCTL_EP_READ, handle, data, length, true);
    }
    int setEndpointHalt(std::uint32_t handle) override { return ioctl(fd.get(), USB_RAW_IOCTL_EP_SET_HALT, handle); }

    int configure() override { return ioctl(fd.get(), USB_RAW_IOCTL_CONFIGURE, 0); }
    int vbusDraw(std::uint32_t power) override { return ioctl(fd.get(), USB_RAW_IOCTL_VBUS_DRAW, power); }
    int endpointsInfo() override
    {
        usb_raw_eps_info info = {};
        return ioctl(fd.get(), USB_RAW_IOCTL_EPS_INFO, &info);
    }

private:
    // The request takes the data behind an 8-byte header in one buffer.
    int transfer(unsigned long request, std::uint32_t handle, std::uint8_t* data, std::uint32_t length, bool in,
                 std::uint32_t flags = 0)
    {
        std::vector<std::uint8_t> buffer(sizeof(usb_raw_ep_io) + length);
        auto* io = reinterpret_cast<usb_raw_ep_io*>(buffer.data());
        io->ep = static_cast<__u16>(handle);
        io->flags = flags;
        io->length = length;
        if (!in && length > 0)
            std::memcpy(io->data, data, length);
        const int result = ioctl(fd.get(), request, io);
        if (in && result > 0)
            std::memcpy(data, io->data, std::min<std::uint32_t>(static_cast<std::uint32_t>(result), length));
        return result;
    }

    const UniqueFd fd;
    // The endpoint-0 thread and the driver thread both move endpoint 0's data, and the kernel
    // takes one such request at a time, refusing a second with EBUSY until the first has
    // returned. The host may already send its next request when a reply's data has gone
    // but the writing thread is not yet back from its request; the next one waits here
    // instead of failing, which would leave that request unanswered.
    std::mutex ep0Lock;
};

} // namespace

std::unique_ptr<RawGadgetIo> openRawGadget()
{
    UniqueFd fd(open("/dev/raw-gadget", O_RDWR | O_CLOEXEC));
    if (!fd)
        return nullptr;
    return std::make_unique<RawGadgetDevice>(std::move(fd));
}
