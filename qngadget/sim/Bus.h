#pragma once
// What the simulated host and a simulated gadget share: the state that the Linux kernel's
// Raw Gadget driver, the device controller under it and the host across the cable hold
// between them. Both sides work on it under its one mutex; every field is guarded by it and
// every member function is called with it held.
//
// The controller offers 15 endpoints of any type, direction and number. A bound gadget's
// device is on the host's port (attached) from its run until its file closes, the host
// disconnects it or the host shuts down.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "qngadget/RawGadgetIo.h"
#include "qngadget/sim/UsbTypes.h"
#include "qngadget/sim/WaitQueue.h"

namespace usbsim {

inline constexpr std::size_t kEndpointCount = 15;
// As the kernel's event queue: a gadget that lets more events pile up has failed.
inline constexpr std::size_t kEventQueueLimit = 16;

// A gadget's read or write on a data endpoint, owned by the gadget thread that waits for it.
// It leaves its endpoint exactly when `done` is set.
struct EndpointRequest {
    const std::uint8_t* source = nullptr; // of a write
    std::uint8_t* destination = nullptr;  // of a read
    std::uint32_t length = 0;
    std::uint32_t actual = 0;
    int error = 0; // errno of a failed request
    bool done = false;
};

// A host's control transfer handed to the gadget, owned by the host thread that waits for it.
struct ControlExchange {
    SetupPacket setup;
    const std::vector<std::uint8_t>* outData = nullptr;
    std::vector<std::uint8_t> inData;
    int status = 0; // 0 or the negative errno that the host sees
    bool done = false;
};

struct Endpoint {
    bool enabled = false;
    std::uint8_t address = 0;
    std::uint8_t attributes = 0;
    std::uint16_t maxPacketField = 0; // wMaxPacketSize as the descriptor gives it
    bool halted = false;
    EndpointRequest* request = nullptr;

    TransferType type() const { return static_cast<TransferType>(attributes & 3); }
    bool in() const { return (address & kEndpointIn) != 0; }
    std::uint16_t maxPacketSize() const { return maxPacketField & 0x7ff; }
    // The most one packet carries: an isochronous packet is a (micro)frame's data, which a
    // high-bandwidth endpoint sends as up to three transactions.
    std::size_t packetLimit() const;
};

struct Bus {
    std::mutex mutex;
    WaitQueue waiters;

    bool bound = false;        // a gadget file runs
    bool gadgetFailed = false; // the bound gadget let its event queue overflow
    bool attached = false;
    bool hostShutDown = false;
    std::uint8_t speed = 0;
    std::uint64_t connectionNumber = 0; // of the attached device; counts every attach
    std::uint64_t connections = 0;
    int openGadgets = 0;

    std::deque<RawGadgetEvent> events;
    // A control request waits for the gadget's endpoint-0 read (out) or write (in), also
    // when the host has given up its transfer (control is null then), as Raw Gadget knows
    // nothing of that.
    bool ep0InPending = false;
    bool ep0OutPending = false;
    ControlExchange* control = nullptr;
    // The gadget's endpoint-0 read or write queued for a transfer that the host gave up:
    // it waits for the host's next request, which finds it stale.
    EndpointRequest* ep0Queued = nullptr;
    std::array<Endpoint, kEndpointCount> endpoints;
    std::uint16_t deviceStatus = 0; // as GET_STATUS of the device answers it

    bool configured = false;
    std::uint32_t vbusDraw = 0;
    std::vector<SetupPacket> controlLog; // the control requests that reached the gadget

    // Every state change goes through here so that waiting threads check again.
    void changed() { waiters.wakeAll(); }
    // A change of one thing alone (an endpoint request, the event queue, a control
    // transfer): the threads that wait for it, and the host's, check again.
    void changedFor(const void* subject) { waiters.wakeFor(subject); }

    // A gadget file starts running at a speed; the host sees the device attach unless it has
    // shut down.
    void bind(std::uint8_t gadgetSpeed);
    // The running gadget's file closes.
    void unbind();
    // The device leaves the host's port: the host's control transfer ends with -ENODEV and
    // the gadget's endpoint requests with ESHUTDOWN.
    void detach();

    // False when the queue is full, which fails the gadget.
    bool queueEvent(std::uint32_t type, const SetupPacket* setup = nullptr);
    // Ends the host's control transfer, answered or stalled.
    void finishControl(int status);
    // Ends every endpoint request in flight, endpoint 0's queued one too, as a bus reset or
    // disconnect does.
    void endRequests(int error);
    // Ends the gadget's queued endpoint-0 request with an error; its request is no longer
    // pending then.
    void endQueuedEp0(int error);

    Endpoint* enabledEndpoint(std::uint8_t address);
    // The next packet of the gadget's write queued on an IN endpoint.
    std::vector<std::uint8_t> takePacket(Endpoint& endpoint);
    // A packet from the host into the gadget's read queued on an OUT endpoint.
    void putPacket(Endpoint& endpoint, const std::uint8_t* data, std::size_t size);
};

} // namespace usbsim
