#pragma once
// A Raw Gadget file on the simulated device controller: the gadget's side of the simulated
// bus, answering each request as the kernel's Raw Gadget driver over a device controller
// does, with the kernel's errno values:
// - init: a second one fails with EBUSY; a speed other than low, full, high or super fails
//   with EINVAL (0 means high, as the kernel defaults it). run: EINVAL before init or after
//   a run; ENODEV when the names are not the simulated controller's, EBUSY while another
//   gadget runs; either leaves the file failed, so that later requests fail with EINVAL.
// - Requests before a successful run, or after the gadget failed, fail with EINVAL.
// - Endpoint 0: ep0Read, ep0Write and ep0Stall need a control request that waits for that
//   answer (a request without data stage waits for a zero-length ep0Read, and the host's
//   request ends only then; a host-to-device request's data read ends it, so that a stall
//   after it finds nothing pending), else EBUSY. The
//   write's data is the whole data stage; a write longer than wLength and a read shorter
//   than the host's data fail with EOVERFLOW, and so does the host's transfer. A write
//   shorter than wLength that fills whole 64-byte packets without the zero-packet flag
//   completes, but the host's transfer times out (ETIMEDOUT), as it waits for more.
//   A host that gives up its transfer leaves the request pending: the gadget's answer then
//   waits until the host's next request, which ends it with EOVERFLOW as stale, until a
//   reset or disconnect (ESHUTDOWN) or until a signal (EINTR, which ends the pending
//   request too). A stall ends the pending request at once. A second endpoint-0 request
//   while one waits fails with EBUSY.
// - Endpoints: a handle that is out of range or not enabled fails with EINVAL. The enable
//   request fails with EINVAL for another descriptor type, endpoint number 0, a control
//   endpoint, a packet size of 0 or one above what the speed allows (bulk and isochronous
//   need full speed or faster); with EBUSY for an address already enabled or when all 15
//   endpoints are taken. A read or write in the wrong direction fails with EINVAL, a second
//   one on an endpoint with EBUSY, one while the device is off the bus with ESHUTDOWN.
//   Reads complete on a short packet or a full buffer (an isochronous read with each
//   packet, with ENODATA for an empty one); a packet longer than the room left fails the
//   read with EOVERFLOW. Disabling an endpoint, a bus reset and a disconnect end its request
//   with ESHUTDOWN. A halt (not for isochronous endpoints, not while a request is queued)
//   stalls the host until it clears it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "qngadget/RawGadgetIo.h"

namespace usbsim {

struct Bus;
struct Endpoint;

class SimulatedRawGadget final : public RawGadgetIo {
public:
    explicit SimulatedRawGadget(std::shared_ptr<Bus> bus);
    // Closing the file: a running gadget leaves the bus.
    ~SimulatedRawGadget() override;
    SimulatedRawGadget(const SimulatedRawGadget&) = delete;
    SimulatedRawGadget& operator=(const SimulatedRawGadget&) = delete;

    int init(const std::string& driverName, const std::string& deviceName, std::uint8_t speed) override;
    int run() override;
    int fetchEvent(RawGadgetEvent& event) override;

    int ep0Read(std::uint8_t* data, std::uint32_t length) override;
    int ep0Write(const std::uint8_t* data, std::uint32_t length, bool zeroPacket) override;
    int ep0Stall() override;

    int enableEndpoint(const std::uint8_t (&descriptor)[kRawEndpointDescriptorSize]) override;
    int disableEndpoint(std::uint32_t handle) override;
    int writeEndpoint(std::uint32_t handle, const std::uint8_t* data, std::uint32_t length) override;
    int readEndpoint(std::uint32_t handle, std::uint8_t* data, std::uint32_t length) override;
    int setEndpointHalt(std::uint32_t handle) override;

    int configure() override;
    int vbusDraw(std::uint32_t power) override;
    int endpointsInfo() override;

private:
    enum class State { opened, initialized, running, failed };

    // 0 when this file runs and its gadget has not failed, else the errno. Called with the
    // mutex held, as are the two below.
    int runningError() const;
    // The enabled endpoint of a handle; null when there is none.
    Endpoint* endpoint(std::uint32_t handle) const;
    // An endpoint-0 read or write for a transfer that the host gave up: a negative errno.
    int waitForGoneHost(std::unique_lock<std::mutex>& lock);
    // One read or write on a data endpoint: its result, or a negative errno.
    int transfer(std::uint32_t handle, bool in, const std::uint8_t* source, std::uint8_t* destination,
                 std::uint32_t length);

    const std::shared_ptr<Bus> bus_;
    State state_ = State::opened; // guarded by the bus's mutex, as is all below
    std::string driverName_;
    std::string deviceName_;
    std::uint8_t speed_ = 0;
};

} // namespace usbsim
