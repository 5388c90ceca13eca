// Endpoint 0 of the presented device: the host's control requests travel to the server,
// its answers come back here on the driver thread, and a completed SET_CONFIGURATION or
// SET_INTERFACE changes the enabled data endpoints.
#include <cerrno>
#include <vector>

#include "app/Log.h"
#include "app/SystemErrorText.h"
#include "qngadget/LinuxClientGadget.h"
#include "net/MessageCatalogue.h"
#include "qngadget/TransferMessages.h"
#include "qngadget/WakeUpSignal.h"

namespace {

constexpr std::uint8_t kSetConfigurationType = 0x00;
constexpr std::uint8_t kSetConfiguration = 9;
constexpr std::uint8_t kSetInterfaceType = 0x01;
constexpr std::uint8_t kSetInterface = 11;

} // namespace

// --- The endpoint-0 thread -------------------------------------------------------------

// The thread never takes presentationLock: the teardown joins it while holding that lock.
void LinuxClientGadget::ep0ThreadRoutine()
{
    if (!installWakeUpHandler()) {
        const int error = errno;
        QN_LOG_ERROR("Error %d setting sigusr1 for ep0thread, %s", error, systemErrorText(error));
    }
    const std::uint64_t presentation = presentationCount;
    RawGadgetEvent event;
    while (!ep0StopRequested) {
        event = {};
        event.length = sizeof event.data;
        if (rawGadget->fetchEvent(event) < 0) {
            const int error = errno;
            if (error != EINTR)
                QN_LOG_ERROR("Error %u fetching from raw-gadget, %s", error, systemErrorText(error));
            if (error == EBADF)
                startStopGadget();
            break;
        }
        switch (event.type) {
        case RAW_EVENT_CONNECT:
            handleRawConnectEvent();
            break;
        case RAW_EVENT_CONTROL:
            // A reset or disconnect handed to the task thread ends the endpoints of the
            // configuration before it; the request that follows must not overtake it.
            tasks.awaitPosted(ep0StopRequested);
            if (ep0StopRequested)
                break;
            handleRawControlEvent(event);
            break;
        case RAW_EVENT_SUSPEND:
            startStopGadget();
            ep0Ended = true;
            return;
        case RAW_EVENT_RESUME:
            QN_LOG_WARNING("Device is resumed?");
            break;
        case RAW_EVENT_RESET:
            QN_LOG_MESSAGE("Device reset");
            tasks.post([this, presentation] { handleRawResetEvent(presentation); });
            break;
        case RAW_EVENT_DISCONNECT:
            QN_LOG_MESSAGE("Device has been (internally reset/disconnected)");
            tasks.post([this, presentation] { handleRawDisconnectEvent(presentation); });
            break;
        default:
            QN_LOG_ERROR("Unhandled control event %u", event.type);
            break;
        }
    }
    ep0Ended = true;
}

void LinuxClientGadget::startStopGadget()
{
    const std::uint64_t presentation = presentationCount;
    tasks.post([this, presentation] { stopPresentation(presentation); });
}

void LinuxClientGadget::handleRawConnectEvent()
{
    if (rawGadget->endpointsInfo() < 0) {
        const int error = errno;
        QN_LOG_ERROR("Error %u get eps info, %s", error, systemErrorText(error));
    }
}

// A host-to-device request goes to the server with its data stage, which is read first.
void LinuxClientGadget::handleRawControlEvent(const RawGadgetEvent& event)
{
    const transfer::SetupPacket setup = transfer::SetupPacket::fromBytes(event.data);
    std::vector<std::uint8_t> data;
    if (!setup.deviceToHost()) {
        data.resize(setup.wLength);
        const int result = rawGadget->ep0Read(data.data(), setup.wLength);
        if (result != setup.wLength) {
            const int error = errno;
            QN_LOG_ERROR("Error %u reading %u bytes (only received %d) from ep0, %s", error, setup.wLength, result,
                         systemErrorText(error));
            // As for a write: the controller refused the request during a bus reset, and
            // Raw Gadget takes no request of this presentation any more.
            if (result < 0 && error == ESHUTDOWN)
                startStopGadget();
            return;
        }
    }
    hostRequestLength = setup.wLength;
    handleDriverRxMsg(transfer::buildControlTransfer(presentedDevice.address, setup, data.data(),
                                                     static_cast<std::uint32_t>(data.size())),
                      presentedDevice.connectionId);
}

// Task thread.
void LinuxClientGadget::handleRawResetEvent(std::uint64_t presentation)
{
    std::lock_guard<std::mutex> guard(presentationLock);
    if (!presenting() || presentationCount != presentation)
        return;
    shutdownAllEndpoints();
    handleDriverRxMsg(transfer::buildResetDevice(presentedDevice.address), presentedDevice.connectionId);
}

// Task thread.
void LinuxClientGadget::handleRawDisconnectEvent(std::uint64_t presentation)
{
    std::lock_guard<std::mutex> guard(presentationLock);
    if (presenting() && presentationCount == presentation)
        shutdownAllEndpoints();
}

// --- Server replies, on the driver thread under presentationLock -----------------------

template <typename Reply, typename Handle>
void LinuxClientGadget::toEndpoint(const std::optional<Reply>& reply, Handle handle)
{
    if (!reply)
        return;
    std::lock_guard<std::mutex> guard(endpointsMutex);
    auto endpoint = endpoints.find(reply->handle);
    if (endpoint != endpoints.end() && !endpoint->second->stopping())
        handle(*endpoint->second, *reply);
}

// A data endpoint's reply goes to it whole: the data that it reads stays in the message.
const LinuxClientGadget::ReplyTable& LinuxClientGadget::replyTable()
{
    static const ReplyTable table({},
                                  {
                                      {MSG_CLEAR_HALT_ACK, &LinuxClientGadget::handleClearHaltAck},
                                      {MSG_ISO_TRANSFER_ACK, &LinuxClientGadget::handleIsoAck},
                                      {MSG_BULK_INT_TRANSFER_ACK, &LinuxClientGadget::handleBulkIntAck},
                                      {MSG_CONTROL_TRANSFER_ACK, &LinuxClientGadget::handleCtrlAck},
                                  },
                                  &LinuxClientGadget::handleUnknownReply);
    return table;
}

void LinuxClientGadget::translateToUDC(Message message)
{
    const std::uint8_t type = message.type();
    (this->*replyTable()[type])(std::move(message));
}

void LinuxClientGadget::handleClearHaltAck(Message message)
{
    toEndpoint(transfer::readClearHaltReply(message),
               [](ActiveEndpoint& endpoint, const auto& reply) { endpoint.handleClearHaltAck(reply); });
}

void LinuxClientGadget::handleIsoAck(Message message)
{
    toEndpoint(transfer::readIsoReply(message), [&](ActiveEndpoint& endpoint, const auto& reply) {
        endpoint.handleIsoAck(reply, std::move(message));
    });
}

void LinuxClientGadget::handleBulkIntAck(Message message)
{
    toEndpoint(transfer::readBulkIntReply(message), [&](ActiveEndpoint& endpoint, const auto& reply) {
        endpoint.handleBulkIntAck(reply, std::move(message));
    });
}

void LinuxClientGadget::handleUnknownReply(Message message)
{
    QN_LOG_LIMITED(unknownReplies, QN_LOG_ERROR, "Unhandled msg->type %u coming back from server", message.type());
}

// The host asked for wLength bytes at most; a longer answer would fail its transfer. The
// limit is the host's own request: a server may echo a larger wLength than it was sent.
void LinuxClientGadget::handleCtrlAck(Message message)
{
    const std::optional<transfer::ControlReply> reply = transfer::readControlReply(message);
    if (!reply)
        return;
    const transfer::SetupPacket& setup = reply->setup;
    if (reply->status < 0) {
        const int result = rawGadget->ep0Stall();
        if (result < 0) {
            const int error = errno;
            QN_LOG_ERROR("Error %d (%d) stalling EP0, %s", error, result, systemErrorText(error));
        }
        return;
    }
    if (setup.deviceToHost()) {
        const std::uint16_t asked = hostRequestLength;
        const std::uint32_t length = std::min<std::uint32_t>(reply->dataLength, asked);
        if (rawGadget->ep0Write(reply->data, length, length < asked) < 0) {
            const int error = errno;
            if (error == ESHUTDOWN) {
                QN_LOG_INFO("Error %u writing %u bytes to ep0, %s", error, length, systemErrorText(error));
                startStopGadget();
            } else {
                QN_LOG_ERROR("Error %u writing %u bytes to ep0, %s", error, length, systemErrorText(error));
            }
        }
        return;
    }
    if (setup.bmRequestType == kSetConfigurationType && setup.bRequest == kSetConfiguration)
        handleSetConfigurationAck(setup.wValue);
    else if (setup.bmRequestType == kSetInterfaceType && setup.bRequest == kSetInterface)
        handleSetInterfaceAck(static_cast<std::uint8_t>(setup.wIndex), static_cast<std::uint8_t>(setup.wValue));
}

void LinuxClientGadget::handleSetConfigurationAck(std::uint16_t value)
{
    shutdownAllEndpoints();
    const usbdesc::DescriptorBlock block = descriptorBlock();
    const std::optional<usbdesc::Configuration> configuration =
        usbdesc::findConfiguration(block, static_cast<std::uint8_t>(value));
    if (!configuration) {
        if (value != 0) {
            QN_LOG_ERROR("Did not find config %u to set in the descriptors!", value);
            startStopGadget();
        }
        return;
    }
    currentConfiguration = static_cast<std::uint8_t>(value);
    for (const usbdesc::Interface& interface : usbdesc::primaryInterfaces(block, *configuration)) {
        if (!enableInterface(*configuration, interface.bInterfaceNumber, 0)) {
            startStopGadget();
            return;
        }
    }
    if (rawGadget->vbusDraw(configuration->bMaxPower) < 0) {
        const int error = errno;
        QN_LOG_ERROR("Error %u setting gadget vbus draw, %s", error, systemErrorText(error));
        startStopGadget();
        return;
    }
    if (rawGadget->configure() < 0) {
        const int error = errno;
        QN_LOG_ERROR("Error %u configuring gadget, %s", error, systemErrorText(error));
        startStopGadget();
    }
}

void LinuxClientGadget::handleSetInterfaceAck(std::uint8_t interface, std::uint8_t alternate)
{
    {
        std::lock_guard<std::mutex> guard(endpointsMutex);
        for (auto it = endpoints.begin(); it != endpoints.end();) {
            if (it->second->interfaceNumber() == interface) {
                it->second->shutdown();
                it = endpoints.erase(it);
            } else {
                ++it;
            }
        }
    }
    const usbdesc::DescriptorBlock block = descriptorBlock();
    const std::optional<usbdesc::Configuration> configuration =
        usbdesc::findConfiguration(block, currentConfiguration);
    if (!configuration || !usbdesc::findInterface(block, *configuration, interface, alternate)) {
        QN_LOG_ERROR("Could not find intf %d alt %d in config %d!", interface, alternate, currentConfiguration);
        startStopGadget();
        return;
    }
    if (!enableInterface(*configuration, interface, alternate))
        startStopGadget();
}

// An interface whose descriptors end before all its endpoints were found runs with the
// endpoints that were.
bool LinuxClientGadget::enableInterface(const usbdesc::Configuration& configuration, std::uint8_t interface,
                                        std::uint8_t alternate)
{
    const usbdesc::DescriptorBlock block = descriptorBlock();
    const std::optional<usbdesc::Interface> found = usbdesc::findInterface(block, configuration, interface, alternate);
    if (!found) {
        QN_LOG_ERROR("No interface %d alt %d for config %d", interface, alternate, currentConfiguration);
        return false;
    }
    const ActiveEndpoint::Presentation presentation{*rawGadget, *this, presentedDevice};
    for (const usbdesc::Endpoint& descriptor : usbdesc::interfaceEndpoints(block, configuration, *found)) {
        const int handle = rawGadget->enableEndpoint(descriptor.descriptor);
        if (handle < 0) {
            const int error = errno;
            QN_LOG_ERROR("Error %u enabling ep 0x%02x  (%d bytes) on intf %d alt %d, %s", error, descriptor.address(),
                         descriptor.maxPacketSize(), interface, alternate, systemErrorText(error));
            return false;
        }
        std::lock_guard<std::mutex> guard(endpointsMutex);
        auto endpoint = std::make_unique<ActiveEndpoint>(presentation, static_cast<std::uint32_t>(handle), interface,
                                                         descriptor);
        ActiveEndpoint& enabled = *endpoint;
        endpoints[static_cast<std::uint32_t>(handle)] = std::move(endpoint);
        enabled.prime();
        if (!enabled.start())
            return false;
    }
    return true;
}

void LinuxClientGadget::shutdownAllEndpoints()
{
    std::lock_guard<std::mutex> guard(endpointsMutex);
    for (auto& entry : endpoints)
        entry.second->shutdown();
    endpoints.clear();
}
