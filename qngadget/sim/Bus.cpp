/*
 * Implements the bus state changes: binding and unbinding a gadget, detaching it from the host,
 * queueing gadget events, ending control transfers and endpoint requests, and moving packets
 * between host and gadget requests. Every function expects the bus mutex to be held. Each ends by
 * waking waiters, either all of them or those waiting on the one object it changed, so blocked
 * host and gadget threads check their condition again.
 */
#include "qngadget/sim/Bus.h"

#include <algorithm>
#include <cerrno>

namespace usbsim {

namespace {

// Sets the error before done; callers then take the request off its endpoint, since finishing and
// leaving go together.
void complete(EndpointRequest& request, int error = 0)
{
    request.error = error;
    request.done = true;
}

} // namespace

std::size_t Endpoint::packetLimit() const
{
    if (type() != TransferType::isochronous)
        return maxPacketSize();
    // Bits 11 and 12 give the extra transactions per microframe. For example, 0x1400 gives a
    // maximum packet of 1024 and 1 + 2 = 3 transactions, a limit of 3072 bytes.
    const unsigned transactions = 1 + ((maxPacketField >> 11) & 3);
    return std::size_t{maxPacketSize()} * transactions;
}

void Bus::bind(std::uint8_t gadgetSpeed)
{
    bound = true;
    speed = gadgetSpeed;
    controlLog.clear();
    // The gadget sees its controller at once, whether or not a host is there.
    queueEvent(RAW_EVENT_CONNECT);
    if (!hostShutDown) {
        attached = true;
        // Each attach gets a new nonzero number from the running count.
        connectionNumber = ++connections;
    }
    changed();
}

void Bus::unbind()
{
    // Detaching first ends the waiting host transfer and the gadget requests before the endpoint
    // table is cleared.
    detach();
    bound = false;
    gadgetFailed = false;
    speed = 0;
    events.clear();
    endpoints = {};
    deviceStatus = 0;
    configured = false;
    vbusDraw = 0;
    changed();
}

void Bus::detach()
{
    attached = false;
    connectionNumber = 0;
    if (control) {
        // The host sees a negative errno, unlike the positive ESHUTDOWN given to the gadget's
        // requests below.
        control->status = -ENODEV;
        control->done = true;
        control = nullptr;
    }
    ep0InPending = false;
    ep0OutPending = false;
    endRequests(ESHUTDOWN);
    changed();
}

bool Bus::queueEvent(std::uint32_t type, const SetupPacket* setup)
{
    // Once 16 events wait, the new event is not queued and the gadget is marked failed.
    if (events.size() >= kEventQueueLimit) {
        gadgetFailed = true;
        changed();
        return false;
    }
    RawGadgetEvent event;
    event.type = type;
    if (setup) {
        const auto bytes = setup->bytes();
        std::copy(bytes.begin(), bytes.end(), event.data);
        // Only an event that carries a setup packet gets a nonzero length (8 bytes).
        event.length = static_cast<std::uint32_t>(bytes.size());
    }
    events.push_back(event);
    changedFor(&events);
    return true;
}

void Bus::finishControl(int status)
{
    // Requires a control transfer in flight; the pending flags are cleared with it.
    ControlExchange* finished = control;
    finished->status = status;
    finished->done = true;
    control = nullptr;
    ep0InPending = false;
    ep0OutPending = false;
    changedFor(finished);
}

void Bus::endQueuedEp0(int error)
{
    // With nothing queued this does nothing, and the pending flags stay as they are.
    if (!ep0Queued)
        return;
    complete(*ep0Queued, error);
    changedFor(ep0Queued);
    ep0Queued = nullptr;
    ep0InPending = false;
    ep0OutPending = false;
}

void Bus::endRequests(int error)
{
    endQueuedEp0(error);
    for (auto& endpoint : endpoints) {
        if (endpoint.request) {
            complete(*endpoint.request, error);
            endpoint.request = nullptr;
        }
    }
    changed();
}

Endpoint* Bus::enabledEndpoint(std::uint8_t address)
{
    const auto found = std::find_if(endpoints.begin(), endpoints.end(), [&](const Endpoint& endpoint) {
        return endpoint.enabled && endpoint.address == address;
    });
    return found == endpoints.end() ? nullptr : &*found;
}

std::vector<std::uint8_t> Bus::takePacket(Endpoint& endpoint)
{
    EndpointRequest& request = *endpoint.request;
    // A 1000-byte write on a 512-byte endpoint comes out as 512 bytes, then 488.
    const std::size_t size = std::min<std::size_t>(endpoint.packetLimit(), request.length - request.actual);
    std::vector<std::uint8_t> packet(request.source + request.actual, request.source + request.actual + size);
    request.actual += static_cast<std::uint32_t>(size);
    // A write of whole packets ends with its last one: a zero-length packet after it is a
    // write of its own.
    if (request.actual == request.length) {
        complete(request);
        endpoint.request = nullptr;
    }
    changedFor(&request);
    return packet;
}

void Bus::putPacket(Endpoint& endpoint, const std::uint8_t* data, std::size_t size)
{
    EndpointRequest& request = *endpoint.request;
    // Bytes beyond the room left are dropped, and the read ends with EOVERFLOW.
    const std::size_t room = request.length - request.actual;
    const std::size_t taken = std::min(size, room);
    std::copy(data, data + taken, request.destination + request.actual);
    request.actual += static_cast<std::uint32_t>(taken);
    // An empty isochronous packet completes the read with ENODATA. For a 64-byte bulk endpoint and
    // a 128-byte read, a 64-byte packet leaves it open and a following 40-byte packet ends it with
    // actual 104.
    if (size > room) {
        complete(request, EOVERFLOW);
    } else if (endpoint.type() == TransferType::isochronous) {
        // Each isochronous packet is a (micro)frame's data and completes the read.
        complete(request, size == 0 ? ENODATA : 0);
    } else if (size < endpoint.maxPacketSize() || request.actual == request.length) {
        // A short packet ends the transfer; whole packets go on filling the read.
        complete(request);
    }
    if (request.done)
        endpoint.request = nullptr;
    changedFor(&request);
}

} // namespace usbsim
