/*
 * Implements the gadget side of each Raw Gadget request against the shared simulated Bus. Every
 * request takes the bus's mutex, checks this file's state through runningError, and then reads or
 * changes bus fields that the simulated host reads too. A file moves from opened to initialized
 * through init; run then binds it to the bus as running, or leaves it failed. Endpoint-0 answers
 * complete the host's current ControlExchange through finishControl, or wait in waitForGoneHost
 * when the host gave that transfer up. Data-endpoint reads and writes park an EndpointRequest on
 * their endpoint and block until the host's side marks it done.
 */
#include "qngadget/sim/SimulatedRawGadget.h"

#include <algorithm>
#include <cerrno>

#include "qngadget/RawGadgetSetup.h"
#include "qngadget/sim/Bus.h"

namespace usbsim {

namespace {

// As the kernel limits the names of the initialisation.
constexpr std::size_t kNameLengthLimit = 128;
// The simulated controller's endpoint 0 at full and high speed.
constexpr std::uint32_t kEndpointZeroPacketSize = 64;

// A request's return value from its result or negative errno.
int answer(int result)
{
    // A negative result becomes -1 with errno set to its magnitude, the way a system call fails:
    // answer(-EBUSY) sets errno to EBUSY and returns -1. A count or handle of 0 or more passes
    // through unchanged.
    if (result >= 0)
        return result;
    errno = -result;
    return -1;
}

bool knownSpeed(std::uint8_t speed)
{
    return speed == RAW_SPEED_LOW || speed == RAW_SPEED_FULL || speed == RAW_SPEED_HIGH || speed == RAW_SPEED_SUPER;
}

// The packet sizes that USB allows each transfer type at each speed. Only high speed has
// high-bandwidth periodic endpoints (bits 11 and 12: up to two more transactions).
bool packetSizeAllowed(TransferType type, std::uint16_t field, std::uint8_t speed)
{
    // Bits 0 to 10 are the packet size and bits 11 and 12 the extra transactions, where 3 is
    // refused. Example: field 0x1400 gives size 0x400 = 1024 with 2 extra transactions, which only
    // a high-speed interrupt or isochronous endpoint passes.
    const unsigned size = field & 0x7ff;
    const unsigned extraTransactions = (field >> 11) & 3;
    if (size == 0 || extraTransactions == 3)
        return false;
    const bool periodic = type == TransferType::interrupt || type == TransferType::isochronous;
    if (extraTransactions != 0 && !(periodic && speed == RAW_SPEED_HIGH))
        return false;
    // Low speed takes only interrupt endpoints up to 8 bytes. Full speed takes 1023 for
    // isochronous and 64 for the rest. High speed takes 512 for bulk and 1024 otherwise. Any other
    // speed takes 1024.
    switch (speed) {
    case RAW_SPEED_LOW:
        return type == TransferType::interrupt && size <= 8;
    case RAW_SPEED_FULL:
        return size <= (type == TransferType::isochronous ? 1023u : 64u);
    case RAW_SPEED_HIGH:
        return size <= (type == TransferType::bulk ? 512u : 1024u);
    default:
        return size <= 1024;
    }
}

} // namespace

// Each open file counts on the bus, so the host's gadgetOpen sees it even before init.
SimulatedRawGadget::SimulatedRawGadget(std::shared_ptr<Bus> bus) : bus_(std::move(bus))
{
    std::lock_guard lock(bus_->mutex);
    ++bus_->openGadgets;
    bus_->changed();
}

SimulatedRawGadget::~SimulatedRawGadget()
{
    std::lock_guard lock(bus_->mutex);
    // Only a running file is bound to the bus; a failed or never-run one only drops its count.
    if (state_ == State::running)
        bus_->unbind();
    --bus_->openGadgets;
    bus_->changed();
}

int SimulatedRawGadget::init(const std::string& driverName, const std::string& deviceName, std::uint8_t speed)
{
    std::lock_guard lock(bus_->mutex);
    // Any state past opened means an init already happened, so a second one fails with EBUSY.
    if (state_ != State::opened)
        return answer(-EBUSY);
    // A name of 127 characters passes; one of 128 fails.
    if (driverName.size() >= kNameLengthLimit || deviceName.size() >= kNameLengthLimit)
        return answer(-EINVAL);
    // Speed 0 is replaced before the check, so it always passes as high speed.
    if (speed == 0)
        speed = RAW_SPEED_HIGH;
    if (!knownSpeed(speed))
        return answer(-EINVAL);
    driverName_ = driverName;
    deviceName_ = deviceName;
    speed_ = speed;
    state_ = State::initialized;
    return 0;
}

int SimulatedRawGadget::run()
{
    std::lock_guard lock(bus_->mutex);
    // After run, whether it succeeded or failed, the state is no longer initialized, so a second
    // run fails with EINVAL.
    if (state_ != State::initialized)
        return answer(-EINVAL);
    // Names other than the simulated controller's fail the file for good: the failed state makes
    // runningError answer EINVAL from then on.
    if (driverName_ != udcDriverName() || deviceName_ != udcDeviceName()) {
        state_ = State::failed;
        return answer(-ENODEV);
    }
    // Only one gadget may be bound at a time; the file that asks second fails.
    if (bus_->bound) {
        state_ = State::failed;
        return answer(-EBUSY);
    }
    state_ = State::running;
    bus_->bind(speed_);
    return 0;
}

int SimulatedRawGadget::fetchEvent(RawGadgetEvent& event)
{
    std::unique_lock lock(bus_->mutex);
    if (const int error = runningError())
        return answer(-error);
    // Waits with no deadline until an event is queued. An interrupted wait returns EINTR and
    // leaves the queue untouched.
    const auto outcome =
        bus_->waiters.wait(lock, [&] { return !bus_->events.empty(); }, std::nullopt, true, &bus_->events);
    if (outcome == WaitOutcome::interrupted)
        return answer(-EINTR);
    // Events are taken oldest first.
    event = bus_->events.front();
    bus_->events.pop_front();
    return 0;
}

int SimulatedRawGadget::ep0Read(std::uint8_t* data, std::uint32_t length)
{
    std::unique_lock lock(bus_->mutex);
    if (const int error = runningError())
        return answer(-error);
    // ep0OutPending marks a host request that waits for a read: a host-to-device request or one
    // with no data stage. ep0Queued means an answer already waits in waitForGoneHost; both cases
    // give EBUSY.
    if (!bus_->ep0OutPending || bus_->ep0Queued)
        return answer(-EBUSY);
    // The request is pending but has no exchange, so the host gave up its transfer and the read
    // waits for what ends it.
    if (!bus_->control)
        return answer(waitForGoneHost(lock));
    const std::vector<std::uint8_t>& out = *bus_->control->outData;
    // The buffer must hold the whole data stage. Example: the host sent 8 bytes and the read
    // offers 4, so both sides get EOVERFLOW. A zero-length read passes only when the host sent
    // nothing.
    if (out.size() > length) {
        bus_->finishControl(-EOVERFLOW);
        return answer(-EOVERFLOW);
    }
    // The copy comes before finishControl, because the data belongs to the host's call, which may
    // return once the exchange is finished.
    std::copy(out.begin(), out.end(), data);
    bus_->finishControl(0);
    return static_cast<int>(out.size());
}

int SimulatedRawGadget::ep0Write(const std::uint8_t* data, std::uint32_t length, bool zeroPacket)
{
    std::unique_lock lock(bus_->mutex);
    if (const int error = runningError())
        return answer(-error);
    if (!bus_->ep0InPending || bus_->ep0Queued)
        return answer(-EBUSY);
    if (!bus_->control)
        return answer(waitForGoneHost(lock));
    // The host's wLength bounds the data stage, and the host's transfer fails too.
    if (length > bus_->control->setup.length) {
        bus_->finishControl(-EOVERFLOW);
        return answer(-EOVERFLOW);
    }
    // The host is in the data stage already. One shorter than wLength ends with a short
    // packet, which a whole number of packets only has when the controller adds an empty one.
    const bool unended = length > 0 && length < bus_->control->setup.length &&
                         length % kEndpointZeroPacketSize == 0 && !zeroPacket;
    // Example: with wLength 255, a write of 128 bytes without zeroPacket is two whole 64-byte
    // packets, so the host gets ETIMEDOUT while the write still returns 128. With 100 bytes, or
    // with zeroPacket set, the host gets status 0.
    bus_->control->inData.assign(data, data + length);
    bus_->finishControl(unended ? -ETIMEDOUT : 0);
    return static_cast<int>(length);
}

// The controller queues the request for a transfer that is no longer there: it ends with
// the host's next request (EOVERFLOW), a reset or disconnect (ESHUTDOWN), or a signal, which
// takes it back and so ends the pending request (EINTR).
int SimulatedRawGadget::waitForGoneHost(std::unique_lock<std::mutex>& lock)
{
    // The request lives on this stack frame and is reachable through ep0Queued. The host's next
    // control request, a reset or a disconnect marks it done with an error while this thread
    // waits.
    EndpointRequest request;
    bus_->ep0Queued = &request;
    bus_->changed();
    const auto outcome = bus_->waiters.wait(lock, [&] { return request.done; }, std::nullopt, true, &request);
    if (outcome == WaitOutcome::interrupted) {
        // On a signal, endQueuedEp0 ends the queued answer and the pending request before the
        // stack request goes out of scope.
        bus_->endQueuedEp0(EINTR);
        return -EINTR;
    }
    // request.error holds the positive errno that ended it.
    return -request.error;
}

int SimulatedRawGadget::ep0Stall()
{
    std::lock_guard lock(bus_->mutex);
    if (const int error = runningError())
        return answer(-error);
    // A stall needs a pending endpoint-0 request in either direction, with no answer already
    // queued.
    if ((!bus_->ep0InPending && !bus_->ep0OutPending) || bus_->ep0Queued)
        return answer(-EBUSY);
    if (!bus_->control) {
        // The transfer is gone; the stall ends the pending request all the same.
        bus_->ep0InPending = false;
        bus_->ep0OutPending = false;
        bus_->changed();
        return 0;
    }
    // The host's transfer ends with EPIPE.
    bus_->finishControl(-EPIPE);
    return 0;
}

int SimulatedRawGadget::enableEndpoint(const std::uint8_t (&descriptor)[kRawEndpointDescriptorSize])
{
    std::lock_guard lock(bus_->mutex);
    if (const int error = runningError())
        return answer(-error);
    Endpoint wanted;
    wanted.enabled = true;
    // Descriptor byte 1 is the type, byte 2 the address, byte 3 the attributes, and bytes 4 and 5
    // the little-endian wMaxPacketSize field.
    wanted.address = descriptor[2];
    wanted.attributes = descriptor[3];
    wanted.maxPacketField = static_cast<std::uint16_t>(descriptor[4] | descriptor[5] << 8);
    // The endpoint number is the low four bits, and number 0 is refused. The packet size is
    // checked against the speed the bus was bound at.
    if (descriptor[1] != kEndpointDescriptor || (wanted.address & 0x0f) == 0 ||
        wanted.type() == TransferType::control || !packetSizeAllowed(wanted.type(), wanted.maxPacketField, bus_->speed))
        return answer(-EINVAL);
    // Each address, number and direction together, can be enabled once: 0x81 and 0x01 are two
    // endpoints.
    if (bus_->enabledEndpoint(wanted.address))
        return answer(-EBUSY);
    auto& endpoints = bus_->endpoints;
    // The handle is the index of the first free slot, so handles are reused. With slots 0 and 1
    // enabled and then 0 disabled, the next enable returns 0.
    const auto free = std::find_if(endpoints.begin(), endpoints.end(),
                                   [](const Endpoint& endpoint) { return !endpoint.enabled; });
    if (free == endpoints.end())
        return answer(-EBUSY);
    *free = wanted;
    bus_->changed();
    return static_cast<int>(free - endpoints.begin());
}

int SimulatedRawGadget::disableEndpoint(std::uint32_t handle)
{
    std::lock_guard lock(bus_->mutex);
    if (const int error = runningError())
        return answer(-error);
    Endpoint* disabled = endpoint(handle);
    if (!disabled)
        return answer(-EINVAL);
    // A read or write queued on the endpoint ends with ESHUTDOWN before the slot is cleared, so
    // its waiting caller sees a failure rather than a stale endpoint.
    if (disabled->request) {
        disabled->request->error = ESHUTDOWN;
        disabled->request->done = true;
    }
    *disabled = {};
    bus_->changed();
    return 0;
}

int SimulatedRawGadget::writeEndpoint(std::uint32_t handle, const std::uint8_t* data, std::uint32_t length)
{
    // answer turns the negative errno from transfer into -1 with errno set.
    return answer(transfer(handle, true, data, nullptr, length));
}

int SimulatedRawGadget::readEndpoint(std::uint32_t handle, std::uint8_t* data, std::uint32_t length)
{
    return answer(transfer(handle, false, nullptr, data, length));
}

int SimulatedRawGadget::transfer(std::uint32_t handle, bool in, const std::uint8_t* source, std::uint8_t* destination,
                                 std::uint32_t length)
{
    std::unique_lock lock(bus_->mutex);
    if (const int error = runningError())
        return -error;
    Endpoint* queuedOn = endpoint(handle);
    // The direction must match: a write needs an IN endpoint and a read an OUT one.
    if (!queuedOn || queuedOn->in() != in)
        return -EINVAL;
    // Only one request may be queued per endpoint.
    if (queuedOn->request)
        return -EBUSY;
    // A device that is off the bus fails at once, even with the endpoint still enabled.
    if (!bus_->attached)
        return -ESHUTDOWN;
    // The request lives on this stack frame. The host fills or drains it through
    // queuedOn->request, then sets actual or error and marks it done.
    EndpointRequest request{source, destination, length};
    queuedOn->request = &request;
    bus_->changedFor(&request);
    const auto outcome = bus_->waiters.wait(lock, [&] { return request.done; }, std::nullopt, true, &request);
    if (outcome == WaitOutcome::interrupted) {
        // Still queued, as every end of a request marks it done: take it back.
        queuedOn->request = nullptr;
        bus_->changedFor(&request);
        return -EINTR;
    }
    // error is a positive errno; without one, actual is the number of bytes moved.
    if (request.error)
        return -request.error;
    return static_cast<int>(request.actual);
}

int SimulatedRawGadget::setEndpointHalt(std::uint32_t handle)
{
    std::lock_guard lock(bus_->mutex);
    if (const int error = runningError())
        return answer(-error);
    Endpoint* halted = endpoint(handle);
    if (!halted || halted->type() == TransferType::isochronous)
        return answer(-EINVAL);
    // A halt is refused while a request is queued on the endpoint.
    if (halted->request)
        return answer(-EBUSY);
    halted->halted = true;
    bus_->changed();
    return 0;
}

int SimulatedRawGadget::configure()
{
    std::lock_guard lock(bus_->mutex);
    if (const int error = runningError())
        return answer(-error);
    // Only recorded, for the host's configured() to read back.
    bus_->configured = true;
    return 0;
}

int SimulatedRawGadget::vbusDraw(std::uint32_t power)
{
    std::lock_guard lock(bus_->mutex);
    if (const int error = runningError())
        return answer(-error);
    // Only recorded, for the host's vbusDraw() to read back.
    bus_->vbusDraw = power;
    return 0;
}

int SimulatedRawGadget::endpointsInfo()
{
    std::lock_guard lock(bus_->mutex);
    if (const int error = runningError())
        return answer(-error);
    // This is the number of endpoint slots, not of enabled endpoints.
    return static_cast<int>(kEndpointCount);
}

int SimulatedRawGadget::runningError() const
{
    // A gadget failure marked on the bus fails even a running file, with EINVAL.
    return state_ == State::running && !bus_->gadgetFailed ? 0 : EINVAL;
}

Endpoint* SimulatedRawGadget::endpoint(std::uint32_t handle) const
{
    // Out-of-range and disabled slots both give null, which callers turn into EINVAL.
    if (handle >= kEndpointCount || !bus_->endpoints[handle].enabled)
        return nullptr;
    return &bus_->endpoints[handle];
}

} // namespace usbsim
