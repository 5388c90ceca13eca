#pragma once
// One open Raw Gadget file: the requests through which a gadget presents a USB device to
// the host on the other side of this machine's device controller.
//
// Every request returns what the kernel's request returns: 0 or more on success, -1 with
// errno set on failure. Blocking requests (event fetch, endpoint-0 and endpoint reads and
// writes) end with EINTR when a signal reaches the blocked thread, whatever SA_RESTART says.
// Closing the file (destroying the object) ends the presentation; nobody may be inside a
// request then.
//
// This machine's implementation is a thin wrapper over the kernel's requests; a simulated
// USB host implements the same interface where no device controller exists.

#include <cstdint>
#include <memory>
#include <string>

// Event types of an event fetch.
enum RawGadgetEventType : std::uint32_t {
    RAW_EVENT_CONNECT = 1,
    RAW_EVENT_CONTROL = 2,
    RAW_EVENT_SUSPEND = 3,
    RAW_EVENT_RESUME = 4,
    RAW_EVENT_RESET = 5,
    RAW_EVENT_DISCONNECT = 6,
};

// Bus speeds of the initialisation, as the kernel numbers them.
enum RawGadgetSpeed : std::uint8_t {
    RAW_SPEED_LOW = 1,
    RAW_SPEED_FULL = 2,
    RAW_SPEED_HIGH = 3,
    RAW_SPEED_SUPER = 5,
};

// A fetched event. For a control event `data` holds the setup packet: bmRequestType,
// bRequest, wValue, wIndex, wLength, little-endian.
struct RawGadgetEvent {
    std::uint32_t type = 0;
    std::uint32_t length = 0; // bytes of data that the event carries
    std::uint8_t data[8] = {};
};

// The number of bytes of an endpoint descriptor as the enable request takes it (with
// bRefresh and bSynchAddress).
inline constexpr std::size_t kRawEndpointDescriptorSize = 9;

class RawGadgetIo {
public:
    virtual ~RawGadgetIo() = default;

    // Binds the gadget to the named device controller at a speed (RawGadgetSpeed).
    virtual int init(const std::string& driverName, const std::string& deviceName, std::uint8_t speed) = 0;
    // Connects the gadget: the host sees the device attach.
    virtual int run() = 0;
    // Waits for the next event.
    virtual int fetchEvent(RawGadgetEvent& event) = 0;

    // Endpoint 0, for the control request last fetched: the data stage of a host-to-device
    // request (result: bytes read), the data stage of a device-to-host request (result:
    // bytes written), or a stall of the request.
    virtual int ep0Read(std::uint8_t* data, std::uint32_t length) = 0;
    // zeroPacket: the data stage is shorter than the host asked for, so the controller ends it
    // with a zero-length packet when it is a whole number of packets (the host would wait for
    // more otherwise).
    virtual int ep0Write(const std::uint8_t* data, std::uint32_t length, bool zeroPacket) = 0;
    virtual int ep0Stall() = 0;

    // Enables a data endpoint from its 9-byte descriptor; the result is the endpoint's handle.
    virtual int enableEndpoint(const std::uint8_t (&descriptor)[kRawEndpointDescriptorSize]) = 0;
    virtual int disableEndpoint(std::uint32_t handle) = 0;
    // One transfer on a data endpoint: result bytes written or read.
    virtual int writeEndpoint(std::uint32_t handle, const std::uint8_t* data, std::uint32_t length) = 0;
    virtual int readEndpoint(std::uint32_t handle, std::uint8_t* data, std::uint32_t length) = 0;
    virtual int setEndpointHalt(std::uint32_t handle) = 0;

    // The host's configuration is in place; the power the device draws (bMaxPower).
    virtual int configure() = 0;
    virtual int vbusDraw(std::uint32_t power) = 0;
    // Asks for the controller's endpoint list; the result is the number of endpoints.
    virtual int endpointsInfo() = 0;
};

// Opens this machine's Raw Gadget device; null with errno set when it cannot be opened.
// Each executable links the implementation of its platform.
std::unique_ptr<RawGadgetIo> openRawGadget();
