/*
 * Implements the host's side of the simulated bus. Each call takes the Bus mutex and waits on its
 * waiters until the gadget file's side has made progress, a deadline passes, or the device is
 * absent. Control transfers run one at a time: SET_ADDRESS, GET_STATUS and SET/CLEAR_FEATURE are
 * answered here where they fit. Other requests are logged, queued as a control event and published
 * as a ControlExchange for the gadget's endpoint-0 calls to finish. Data transfers move packet by
 * packet: awaitPacket waits until the gadget queues a request on the endpoint, then takePacket or
 * putPacket moves the data.
 */
#include "qngadget/sim/SimulatedUsbHost.h"

#include <algorithm>
#include <cerrno>

#include "qngadget/sim/Bus.h"
#include "qngadget/sim/HostEnumeration.h"
#include "qngadget/sim/SimulatedRawGadget.h"

namespace usbsim {

namespace {

std::uint16_t littleEndian16(const std::vector<std::uint8_t>& bytes, std::size_t offset)
{
    // Missing bytes read as 0, so a short descriptor gives vendor or product 0 instead of reading
    // past its end.
    if (bytes.size() < offset + 2)
        return 0;
    return static_cast<std::uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

ControlResult stall()
{
    return {-EPIPE, {}};
}

ControlResult accepted()
{
    return {0, {}};
}

} // namespace

// idVendor is at offset 8 of the device descriptor, idProduct at 10, both little-endian.
std::uint16_t EnumeratedDevice::idVendor() const
{
    return littleEndian16(deviceDescriptor, 8);
}

std::uint16_t EnumeratedDevice::idProduct() const
{
    return littleEndian16(deviceDescriptor, 10);
}

SimulatedUsbHost::SimulatedUsbHost(HostOptions options) : options_(options), bus_(std::make_shared<Bus>())
{
}

SimulatedUsbHost::~SimulatedUsbHost()
{
    shutDown();
}

std::unique_ptr<RawGadgetIo> SimulatedUsbHost::open()
{
    // Every open makes a new gadget file on the same bus. The file holds the bus by shared_ptr.
    return std::make_unique<SimulatedRawGadget>(bus_);
}

bool SimulatedUsbHost::waitForConnect(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(bus_->mutex);
    // Also returns on shut-down. The result is whether a device is attached when the wait ends, so
    // a timeout or shut-down gives false.
    bus_->waiters.wait(lock, [&] { return bus_->attached || bus_->hostShutDown; }, Clock::now() + timeout, false);
    return bus_->attached;
}

bool SimulatedUsbHost::waitForDisconnect(std::chrono::milliseconds timeout, std::uint64_t connection)
{
    std::unique_lock lock(bus_->mutex);
    // Connection 0 means the current connection number. If that is 0 as well, the predicate holds
    // at once and the call returns true; otherwise it returns true only when the number changes
    // before the timeout.
    if (connection == 0)
        connection = bus_->connectionNumber;
    const auto outcome = bus_->waiters.wait(lock, [&] { return bus_->connectionNumber != connection || connection == 0; },
                                            Clock::now() + timeout, false);
    return outcome == WaitOutcome::ready;
}

bool SimulatedUsbHost::connected() const
{
    std::lock_guard lock(bus_->mutex);
    return bus_->attached;
}

std::uint64_t SimulatedUsbHost::connectionNumber() const
{
    std::lock_guard lock(bus_->mutex);
    return bus_->connectionNumber;
}

ControlResult SimulatedUsbHost::control(const SetupPacket& setup, const std::vector<std::uint8_t>& outData,
                                        std::optional<std::chrono::milliseconds> timeout)
{
    const auto deadline = Clock::now() + timeout.value_or(options_.controlTimeout);
    // A device-to-host request carries no OUT data, and a host-to-device one exactly wLength
    // bytes. Example: wLength 4 with 3 bytes fails with EINVAL before the bus is touched.
    if (setup.deviceToHost() ? !outData.empty() : outData.size() != setup.length)
        return {-EINVAL, {}};
    std::unique_lock lock(bus_->mutex);
    // Endpoint 0 has one queue: a transfer waits for the one before it.
    const auto outcome =
        bus_->waiters.wait(lock, [&] { return absence() != 0 || !bus_->control; }, deadline, false);
    // Absence outranks the timeout: a device that leaves while the call waits gives ENODEV or
    // ESHUTDOWN, not ETIMEDOUT.
    if (const int absent = absence())
        return {absent, {}};
    if (outcome == WaitOutcome::timedOut)
        return {-ETIMEDOUT, {}};
    // The gadget's answer to a transfer given up is stale now.
    bus_->endQueuedEp0(EOVERFLOW);
    // Requests the controller answers itself never reach the gadget or the control log.
    if (auto own = answerOwnRequest(setup))
        return *own;
    // The gadget still owes the answer to a transfer given up: Raw Gadget refuses the next.
    if (bus_->ep0InPending || bus_->ep0OutPending)
        return stall();
    return exchange(lock, setup, outData, deadline);
}

ControlResult SimulatedUsbHost::exchange(std::unique_lock<std::mutex>& lock, const SetupPacket& setup,
                                         const std::vector<std::uint8_t>& outData, Clock::time_point deadline)
{
    // A failed gadget has no one to answer; its controller stalls.
    if (bus_->gadgetFailed)
        return stall();
    // Logged before the event is queued, so even a request that stalls here appears in
    // controlRequests().
    bus_->controlLog.push_back(setup);
    if (!bus_->queueEvent(RAW_EVENT_CONTROL, &setup))
        return stall();
    // Only a device-to-host request with data waits for ep0Write; every other request waits for
    // ep0Read. Example: GET_DESCRIPTOR with wLength 18 sets ep0InPending, while SET_CONFIGURATION
    // sets ep0OutPending.
    if (setup.deviceToHost() && setup.length != 0)
        bus_->ep0InPending = true;
    else
        bus_->ep0OutPending = true;
    // The exchange lives on this frame and reaches the gadget through bus_->control until it is
    // done or cleared below.
    ControlExchange exchange;
    exchange.setup = setup;
    exchange.outData = &outData;
    bus_->control = &exchange;
    bus_->changedFor(&exchange);
    // The wait's outcome is not used; exchange.done decides, so an answer that lands at the
    // deadline still counts.
    bus_->waiters.wait(lock, [&] { return exchange.done; }, deadline, false);
    if (!exchange.done) {
        // Given up, as Linux unlinks a transfer at its time-out: the gadget's request stays
        // pending, and its late answer waits for the host's next request.
        bus_->control = nullptr;
        bus_->changed();
        return {-ETIMEDOUT, {}};
    }
    // The status is the one the gadget's answer passed to finishControl, such as 0, -EPIPE,
    // -EOVERFLOW or -ETIMEDOUT, returned with the IN data.
    return {exchange.status, std::move(exchange.inData)};
}

std::optional<ControlResult> SimulatedUsbHost::answerOwnRequest(const SetupPacket& setup)
{
    // Class and vendor requests always go to the gadget.
    if (!setup.standard())
        return std::nullopt;
    const bool toDevice = setup.recipient() == kRecipientDevice;
    const bool toEndpoint = setup.recipient() == kRecipientEndpoint;
    const auto endpointAddress = static_cast<std::uint8_t>(setup.index);
    switch (setup.request) {
    case kSetAddress:
        // requestType must be exactly kRecipientDevice; any other value passes SET_ADDRESS on to
        // the gadget.
        if (setup.requestType != kRecipientDevice)
            return std::nullopt;
        return accepted();
    case kGetStatus: {
        if (!setup.deviceToHost())
            return std::nullopt;
        std::uint16_t status = 0;
        // The device's status comes from deviceStatus and a halted endpoint reads 1. Endpoint 0
        // and other recipients read 0, while an unknown endpoint stalls.
        if (toDevice) {
            status = bus_->deviceStatus;
        } else if (toEndpoint && (endpointAddress & 0x0f) != 0) {
            const Endpoint* endpoint = bus_->enabledEndpoint(endpointAddress);
            if (!endpoint)
                return stall();
            status = endpoint->halted ? 1 : 0;
        }
        std::vector<std::uint8_t> data{static_cast<std::uint8_t>(status), static_cast<std::uint8_t>(status >> 8)};
        // The reply is cut to wLength: a GET_STATUS with wLength 1 gets only the low byte.
        data.resize(std::min<std::size_t>(data.size(), setup.length));
        return ControlResult{0, std::move(data)};
    }
    case kSetFeature:
    case kClearFeature: {
        // Interface and other recipients, and device-to-host forms, go to the gadget.
        if (setup.deviceToHost() || !(toDevice || toEndpoint))
            return std::nullopt;
        const bool set = setup.request == kSetFeature;
        if (toDevice) {
            if (setup.value != kDeviceRemoteWakeup)
                return stall();
            // Bit 1 of the device status is remote wakeup, which a later GET_STATUS to the device
            // reports.
            bus_->deviceStatus = set ? bus_->deviceStatus | 2 : bus_->deviceStatus & ~2;
            return accepted();
        }
        // Only ENDPOINT_HALT on an enabled endpoint is taken; any other feature for an endpoint
        // stalls.
        Endpoint* endpoint = setup.value == kEndpointHalt ? bus_->enabledEndpoint(endpointAddress) : nullptr;
        if (!endpoint)
            return stall();
        // awaitPacket checks this flag, so clearing it lets a waiting transfer go on.
        endpoint->halted = set;
        bus_->changed();
        return accepted();
    }
    default:
        return std::nullopt;
    }
}

std::optional<EnumeratedDevice> SimulatedUsbHost::enumerate(std::string* error, EnumerationOptions options)
{
    std::string reason;
    auto device = enumerateDevice(*this, options, reason);
    // The reason from enumerateDevice is copied out only when the caller passes a pointer.
    if (error)
        *error = reason;
    return device;
}

TransferResult SimulatedUsbHost::bulkIn(std::uint8_t address, std::size_t maxLength,
                                        std::optional<std::chrono::milliseconds> timeout)
{
    const auto deadline = transferDeadline(timeout);
    TransferResult result;
    // The kEndpointIn bit must be set for an IN transfer, and clear for an OUT one below.
    if ((address & kEndpointIn) == 0) {
        result.status = -EINVAL;
        return result;
    }
    std::unique_lock lock(bus_->mutex);
    for (;;) {
        Endpoint* endpoint = nullptr;
        result.status = awaitPacket(lock, address, false, deadline, endpoint);
        if (result.status != 0)
            break;
        const auto packet = bus_->takePacket(*endpoint);
        // Packet bytes beyond the room are dropped and the transfer fails. Example: maxLength 10
        // with 8-byte packets: the first packet fills 8, the second adds 2, and the transfer ends
        // with EOVERFLOW.
        const std::size_t room = maxLength - result.data.size();
        result.data.insert(result.data.end(), packet.begin(), packet.begin() + std::min(room, packet.size()));
        if (packet.size() > room) {
            result.status = -EOVERFLOW;
            break;
        }
        // A short packet or a full buffer ends the transfer. Example: with packet size 64 and
        // maxLength 128, packets of 64 and 10 give 74 bytes, and a zero-length packet ends it at
        // once.
        if (packet.size() < endpoint->maxPacketSize() || result.data.size() == maxLength)
            break;
    }
    result.actual = result.data.size();
    return result;
}

TransferResult SimulatedUsbHost::bulkOut(std::uint8_t address, const std::vector<std::uint8_t>& data,
                                         std::optional<std::chrono::milliseconds> timeout)
{
    const auto deadline = transferDeadline(timeout);
    TransferResult result;
    if ((address & kEndpointIn) != 0) {
        result.status = -EINVAL;
        return result;
    }
    std::unique_lock lock(bus_->mutex);
    // The do-while sends at least one packet, so empty data sends one zero-length packet. 128
    // bytes at packet size 64 go as two packets, with no empty one after them.
    do {
        Endpoint* endpoint = nullptr;
        result.status = awaitPacket(lock, address, false, deadline, endpoint);
        if (result.status != 0)
            break;
        const std::size_t size = std::min<std::size_t>(endpoint->maxPacketSize(), data.size() - result.actual);
        bus_->putPacket(*endpoint, data.data() + result.actual, size);
        result.actual += size;
    } while (result.actual < data.size());
    return result;
}

IsoInResult SimulatedUsbHost::isoIn(std::uint8_t address, std::size_t packetCount,
                                    std::optional<std::chrono::milliseconds> timeout)
{
    const auto deadline = transferDeadline(timeout);
    IsoInResult result;
    if ((address & kEndpointIn) == 0) {
        result.status = -EINVAL;
        return result;
    }
    std::unique_lock lock(bus_->mutex);
    // result.packets.size() tells how many packets arrived before a failure.
    while (result.packets.size() < packetCount) {
        Endpoint* endpoint = nullptr;
        result.status = awaitPacket(lock, address, true, deadline, endpoint);
        if (result.status != 0)
            break;
        result.packets.push_back(bus_->takePacket(*endpoint));
    }
    return result;
}

IsoOutResult SimulatedUsbHost::isoOut(std::uint8_t address, const std::vector<std::vector<std::uint8_t>>& packets,
                                      std::optional<std::chrono::milliseconds> timeout)
{
    const auto deadline = transferDeadline(timeout);
    IsoOutResult result;
    if ((address & kEndpointIn) != 0) {
        result.status = -EINVAL;
        return result;
    }
    std::unique_lock lock(bus_->mutex);
    for (const auto& packet : packets) {
        Endpoint* endpoint = nullptr;
        // The packet's size is passed so that awaitPacket refuses one above the endpoint's limit.
        result.status = awaitPacket(lock, address, true, deadline, endpoint, packet.size());
        if (result.status != 0)
            break;
        bus_->putPacket(*endpoint, packet.data(), packet.size());
        ++result.packets;
    }
    return result;
}

int SimulatedUsbHost::awaitPacket(std::unique_lock<std::mutex>& lock, std::uint8_t address, bool isochronous,
                                  Clock::time_point deadline, Endpoint*& endpoint, std::size_t isoOutSize)
{
    Endpoint* found = nullptr;
    const auto fits = [&](const Endpoint& candidate) {
        // A candidate fits when it is isochronous exactly when the call is, and isoOutSize is
        // within its packetLimit.
        return (candidate.type() == TransferType::isochronous) == isochronous && isoOutSize <= candidate.packetLimit();
    };
    const auto outcome = bus_->waiters.wait(
        lock,
        [&] {
            // The wait ends at once on absence, a missing or unfitting endpoint, a halt, or a
            // request the gadget queued. It keeps waiting only while a fitting endpoint is free of
            // both a halt and a request.
            if (absence() != 0)
                return true;
            found = bus_->enabledEndpoint(address);
            return !found || !fits(*found) || found->halted || found->request;
        },
        deadline, false);
    if (const int absent = absence())
        return absent;
    // A missing endpoint gives EPROTO even when the deadline has passed.
    if (!found)
        return -EPROTO;
    if (outcome == WaitOutcome::timedOut)
        return -ETIMEDOUT;
    // A size mismatch gives EMSGSIZE and a type mismatch EINVAL.
    if (!fits(*found))
        return isoOutSize > found->packetLimit() ? -EMSGSIZE : -EINVAL;
    // A halted endpoint fails each transfer with EPIPE until the halt is cleared.
    if (found->halted)
        return -EPIPE;
    endpoint = found;
    return 0;
}

int SimulatedUsbHost::clearHalt(std::uint8_t address)
{
    // Sent as a standard CLEAR_FEATURE(ENDPOINT_HALT) to the endpoint, which answerOwnRequest
    // handles without the gadget.
    return control({kRecipientEndpoint, kClearFeature, kEndpointHalt, address, 0}).status;
}

bool SimulatedUsbHost::reset()
{
    std::lock_guard lock(bus_->mutex);
    // A reset needs an attached device and a host not shut down.
    if (!queueBusEvent(RAW_EVENT_RESET))
        return false;
    // Queued endpoint requests end with ESHUTDOWN once the event is queued.
    bus_->endRequests(ESHUTDOWN);
    return true;
}

bool SimulatedUsbHost::suspend()
{
    std::lock_guard lock(bus_->mutex);
    return queueBusEvent(RAW_EVENT_SUSPEND);
}

bool SimulatedUsbHost::resume()
{
    std::lock_guard lock(bus_->mutex);
    return queueBusEvent(RAW_EVENT_RESUME);
}

bool SimulatedUsbHost::disconnect()
{
    std::lock_guard lock(bus_->mutex);
    if (!queueBusEvent(RAW_EVENT_DISCONNECT))
        return false;
    // The disconnect event is queued before the detach, so the gadget still gets it.
    bus_->detach();
    return true;
}

void SimulatedUsbHost::shutDown()
{
    std::lock_guard lock(bus_->mutex);
    // The destructor calls this too. A later call finds nothing attached and only sets the flag
    // again.
    if (queueBusEvent(RAW_EVENT_DISCONNECT))
        bus_->detach();
    bus_->hostShutDown = true;
    bus_->changed();
}

bool SimulatedUsbHost::isShutDown() const
{
    std::lock_guard lock(bus_->mutex);
    return bus_->hostShutDown;
}

bool SimulatedUsbHost::queueBusEvent(std::uint32_t type)
{
    if (absence() != 0)
        return false;
    bus_->queueEvent(type);
    return true;
}

std::vector<EndpointInfo> SimulatedUsbHost::endpoints() const
{
    std::lock_guard lock(bus_->mutex);
    std::vector<EndpointInfo> enabled;
    // Enabled slots are listed in handle order, each with its handle.
    for (std::uint32_t handle = 0; handle < kEndpointCount; ++handle) {
        const Endpoint& endpoint = bus_->endpoints[handle];
        if (endpoint.enabled)
            enabled.push_back({endpoint.address, endpoint.type(), endpoint.maxPacketSize(), handle, endpoint.halted});
    }
    return enabled;
}

bool SimulatedUsbHost::configured() const
{
    std::lock_guard lock(bus_->mutex);
    return bus_->configured;
}

std::uint32_t SimulatedUsbHost::vbusDraw() const
{
    std::lock_guard lock(bus_->mutex);
    return bus_->vbusDraw;
}

std::vector<SetupPacket> SimulatedUsbHost::controlRequests() const
{
    std::lock_guard lock(bus_->mutex);
    return bus_->controlLog;
}

bool SimulatedUsbHost::gadgetOpen() const
{
    std::lock_guard lock(bus_->mutex);
    return bus_->openGadgets > 0;
}

std::uint8_t SimulatedUsbHost::speed() const
{
    std::lock_guard lock(bus_->mutex);
    return bus_->speed;
}

int SimulatedUsbHost::absence() const
{
    // Shut-down outranks detachment: after shutDown, every call reports ESHUTDOWN, not ENODEV.
    if (bus_->hostShutDown)
        return -ESHUTDOWN;
    return bus_->attached ? 0 : -ENODEV;
}

Clock::time_point SimulatedUsbHost::transferDeadline(std::optional<std::chrono::milliseconds> timeout) const
{
    // Without a timeout from the caller, the host's transferTimeout option applies.
    return Clock::now() + timeout.value_or(options_.transferTimeout);
}

} // namespace usbsim
