// Endpoint 0 of the presented device: the host's control requests travel to the server,
// its answers come back here on the driver thread, and a completed SET_CONFIGURATION or
// SET_INTERFACE changes the enabled data endpoints.
#include <cerrno>
#include <string>
#include <vector>

#include "app/Log.h"
#include "app/SystemErrorText.h"
#include "qngadget/LinuxClientGadget.h"
#include "net/MessageCatalogue.h"
#include "qngadget/TransferMessages.h"
#include "qngadget/WakeUpSignal.h"

// --- The endpoint-0 thread -------------------------------------------------------------

// The thread never takes presentationLock: the teardown joins it while holding that lock.
void LinuxClientGadget::ep0ThreadRoutine()
{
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

// A host-to-device request goes to the server with its data stage, which is read first:
// Raw Gadget ends the status stage with the data. A request without data stage keeps its
// status stage open until the server has answered (finishStatusStage).
void LinuxClientGadget::handleRawControlEvent(const RawGadgetEvent& event)
{
    const transfer::SetupPacket setup = transfer::SetupPacket::fromBytes(event.data);
    // The controller took this request, so the one before it has ended.
    controlRequests.asked(setup);
    std::vector<std::uint8_t> data;
    if (!setup.deviceToHost() && setup.wLength > 0) {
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
    sendHeldIsoPackets(setup);
    handleDriverRxMsg(transfer::buildControlTransfer(presentedDevice.address, setup, data.data(),
                                                     static_cast<std::uint32_t>(data.size())),
                      presentedDevice.connectionId);
}

// The end of an isochronous OUT stream, held back for a message of ten packets, goes to the
// server before a request that changes the endpoints, which ends that stream. The endpoints
// wait for their threads without endpointsMutex, which the replies of the others need.
void LinuxClientGadget::sendHeldIsoPackets(const transfer::SetupPacket& setup)
{
    if (!setup.setsConfiguration() && !setup.setsInterface())
        return;
    std::vector<std::shared_ptr<ActiveEndpoint>> ending;
    {
        std::lock_guard<std::mutex> guard(endpointsMutex);
        for (const auto& entry : endpoints) {
            if (setup.setsConfiguration() || entry.second->interfaceNumber() == setup.wIndex)
                ending.push_back(entry.second);
        }
    }
    for (const std::shared_ptr<ActiveEndpoint>& endpoint : ending)
        endpoint->sendHeldIsoPackets();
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
void LinuxClientGadget::toEndpoint(const std::optional<Reply>& reply, SentRequests::Kind kind, Handle handle)
{
    if (!reply)
        return;
    std::lock_guard<std::mutex> guard(endpointsMutex);
    const std::optional<SentRequests::Request> request = sentRequests.answer(reply->tag, kind, reply->sequence);
    if (!request) {
        QN_LOG_WITHIN(unaskedReplies,
                      "Reply for ep tag 0x%08x, request %llu, answers nothing outstanding; dropped", reply->tag,
                      static_cast<unsigned long long>(reply->sequence));
        return;
    }
    const auto endpoint = endpoints.find(reply->tag);
    if (endpoint != endpoints.end())
        handle(*endpoint->second, *reply, *request);
}

// A data endpoint's reply goes to it whole: the data that it reads stays in the message. A
// reply too short for its type is one that this gadget cannot handle.
const LinuxClientGadget::ReplyTable& LinuxClientGadget::replyTable()
{
    static const ReplyTable table({},
                                  {
                                      {MSG_CLEAR_HALT_ACK, &LinuxClientGadget::handleClearHaltAck},
                                      {MSG_ISO_TRANSFER_ACK, &LinuxClientGadget::handleIsoAck},
                                      {MSG_BULK_INT_TRANSFER_ACK, &LinuxClientGadget::handleBulkIntAck},
                                      {MSG_CONTROL_TRANSFER_ACK, &LinuxClientGadget::handleCtrlAck},
                                  },
                                  &LinuxClientGadget::handleUnknownReply, &LinuxClientGadget::handleUnknownReply);
    return table;
}

void LinuxClientGadget::translateToUDC(Message message)
{
    const ReplyEntry take = replyTable()[message];
    (this->*take)(std::move(message));
}

void LinuxClientGadget::handleClearHaltAck(Message message)
{
    toEndpoint(transfer::readClearHaltReply(message), SentRequests::Kind::ClearHalt,
               [](ActiveEndpoint& endpoint, const auto& reply, const auto&) { endpoint.handleClearHaltAck(reply); });
}

void LinuxClientGadget::handleIsoAck(Message message)
{
    const std::optional<transfer::IsoReply> reply = transfer::readIsoReply(message);
    const SentRequests::Kind kind = reply && reply->in ? SentRequests::Kind::IsoIn : SentRequests::Kind::IsoOut;
    toEndpoint(reply, kind, [&](ActiveEndpoint& endpoint, const auto& taken, const auto& request) {
        endpoint.handleIsoAck(taken, request, std::move(message));
    });
}

void LinuxClientGadget::handleBulkIntAck(Message message)
{
    const std::optional<transfer::BulkIntReply> reply = transfer::readBulkIntReply(message);
    const SentRequests::Kind kind = reply && reply->in ? SentRequests::Kind::BulkIntIn : SentRequests::Kind::BulkIntOut;
    toEndpoint(reply, kind, [&](ActiveEndpoint& endpoint, const auto& taken, const auto& request) {
        endpoint.handleBulkIntAck(taken, request, std::move(message));
    });
}

void LinuxClientGadget::handleUnknownReply(Message message)
{
    QN_LOG_WITHIN(unknownReplies, "Unhandled msg->type %u coming back from server", message.type());
}

// An answer goes to endpoint 0 only while the request it echoes waits there; the host's own
// request, kept, gives the lengths, as a server may echo another wLength. An answer that no
// request awaits (a duplicate, a late one, one made up) must not strike the host's next
// request nor change the configuration. What endpoint 0 then does waits for the host, on
// the answer thread.
void LinuxClientGadget::handleCtrlAck(Message message)
{
    const std::optional<transfer::ControlReply> reply = transfer::readControlReply(message);
    if (!reply)
        return;
    const ControlRequestRecord::Match match = controlRequests.take(reply->setup);
    switch (match.awaited) {
    case ControlRequestRecord::Awaited::None: {
        const transfer::SetupPacket& setup = reply->setup;
        QN_LOG_WITHIN(unaskedControlAnswers,
                      "Control answer %02x %02x %04x %04x %04x (%d) that no request awaits, dropped",
                      setup.bmRequestType, setup.bRequest, setup.wValue, setup.wIndex, setup.wLength, reply->status);
        break;
    }
    case ControlRequestRecord::Awaited::DataRead:
        answerEndedRequest(*reply);
        break;
    case ControlRequestRecord::Awaited::OpenRequest:
        if (match.asked.wLength == 0)
            finishStatusStage(*reply);
        else
            answerDeviceToHost(*reply, match.asked.wLength);
        break;
    }
}

// The host asked for wLength bytes at most; a longer answer would fail its transfer.
void LinuxClientGadget::answerDeviceToHost(const transfer::ControlReply& reply, std::uint16_t asked)
{
    if (reply.status < 0) {
        ep0Answers->stall();
        return;
    }
    const std::uint32_t length = std::min<std::uint32_t>(reply.dataLength, asked);
    ep0Answers->writeData(std::vector<std::uint8_t>(reply.data, reply.data + length), length < asked);
}

// Raw Gadget told the host of success with the data stage: a refusal can only be logged.
void LinuxClientGadget::answerEndedRequest(const transfer::ControlReply& reply)
{
    const transfer::SetupPacket& setup = reply.setup;
    if (reply.status < 0) {
        QN_LOG_WARNING("Control request %02x %02x %04x %04x %04x failed on the device (%d) after it had ended at the host",
                       setup.bmRequestType, setup.bRequest, setup.wValue, setup.wIndex, setup.wLength, reply.status);
        return;
    }
    applyControlChange(setup);
}

// A request without data stage, of either direction, ends with a zero-length read. The
// endpoints of a new configuration or setting are enabled and primed before the host hears
// of success, as it may use them at once.
void LinuxClientGadget::finishStatusStage(const transfer::ControlReply& reply)
{
    if (reply.status < 0 || !applyControlChange(reply.setup)) {
        ep0Answers->stall();
        return;
    }
    ep0Answers->finishStatusStage();
}

bool LinuxClientGadget::applyControlChange(const transfer::SetupPacket& setup)
{
    if (setup.setsConfiguration())
        return handleSetConfigurationAck(setup.wValue);
    if (setup.setsInterface())
        return handleSetInterfaceAck(static_cast<std::uint8_t>(setup.wIndex), static_cast<std::uint8_t>(setup.wValue));
    return true;
}

bool LinuxClientGadget::handleSetConfigurationAck(std::uint16_t value)
{
    shutdownAllEndpoints();
    const usbdesc::DescriptorBlock block = descriptorBlock();
    const std::optional<usbdesc::Configuration> configuration =
        usbdesc::findConfiguration(block, static_cast<std::uint8_t>(value));
    if (!configuration) {
        if (value == 0)
            return true;
        QN_LOG_ERROR("Did not find config %u to set in the descriptors!", value);
        startStopGadget();
        return false;
    }
    currentConfiguration = static_cast<std::uint8_t>(value);
    for (const usbdesc::Interface& interface : usbdesc::primaryInterfaces(block, *configuration)) {
        if (!enableInterface(*configuration, interface)) {
            startStopGadget();
            return false;
        }
    }
    if (rawGadget->vbusDraw(configuration->bMaxPower) < 0) {
        const int error = errno;
        QN_LOG_ERROR("Error %u setting gadget vbus draw, %s", error, systemErrorText(error));
        startStopGadget();
        return false;
    }
    if (rawGadget->configure() < 0) {
        const int error = errno;
        QN_LOG_ERROR("Error %u configuring gadget, %s", error, systemErrorText(error));
        startStopGadget();
        return false;
    }
    return true;
}

bool LinuxClientGadget::handleSetInterfaceAck(std::uint8_t interface, std::uint8_t alternate)
{
    {
        std::lock_guard<std::mutex> guard(endpointsMutex);
        for (auto it = endpoints.begin(); it != endpoints.end();) {
            if (it->second->interfaceNumber() == interface) {
                retireEndpoint(*it->second);
                it = endpoints.erase(it);
            } else {
                ++it;
            }
        }
    }
    const usbdesc::DescriptorBlock block = descriptorBlock();
    const std::optional<usbdesc::Configuration> configuration =
        usbdesc::findConfiguration(block, currentConfiguration);
    const std::optional<usbdesc::Interface> found =
        configuration ? usbdesc::findInterface(block, *configuration, interface, alternate) : std::nullopt;
    if (!found) {
        QN_LOG_ERROR("Could not find intf %d alt %d in config %d!", interface, alternate, currentConfiguration);
        startStopGadget();
        return false;
    }
    if (!enableInterface(*configuration, *found)) {
        startStopGadget();
        return false;
    }
    return true;
}

// An interface whose descriptors end before all its endpoints were found runs with the
// endpoints that were. An IN endpoint takes over the requests that the last one of its
// address left at the server, when they asked for what it asks (SentRequests.h), and asks
// only for what they leave missing.
bool LinuxClientGadget::enableInterface(const usbdesc::Configuration& configuration,
                                        const usbdesc::Interface& interface)
{
    const usbdesc::DescriptorBlock block = descriptorBlock();
    const ActiveEndpoint::Presentation presentation{*rawGadget, *this, presentedDevice, sentRequests, intervalUnit};
    for (const usbdesc::Endpoint& descriptor : usbdesc::interfaceEndpoints(block, configuration, interface)) {
        const int handle = rawGadget->enableEndpoint(descriptor.descriptor);
        if (handle < 0) {
            const int error = errno;
            QN_LOG_ERROR("Error %u enabling ep 0x%02x  (%d bytes) on intf %d alt %d, %s", error, descriptor.address(),
                         descriptor.maxPacketSize(), interface.bInterfaceNumber, interface.bAlternateSetting,
                         systemErrorText(error));
            return false;
        }
        std::lock_guard<std::mutex> guard(endpointsMutex);
        const std::uint32_t tag =
            sentRequests.enable({descriptor.address(), !descriptor.bulkOrInterrupt(), descriptor.maxPacketSize()},
                                nextEndpointTag(static_cast<std::uint32_t>(handle)));
        auto endpoint = std::make_shared<ActiveEndpoint>(presentation, static_cast<std::uint32_t>(handle), tag,
                                                         interface.bInterfaceNumber, descriptor);
        endpoints[tag] = endpoint;
        endpoint->prime();
        if (!endpoint->start())
            return false;
    }
    return true;
}

// Raw Gadget hands a new endpoint the handle of one disabled before, and a server may answer
// the old endpoint's last request after that: the tag tells the two apart. The handle is in
// the low byte (Raw Gadget has fewer than 256 endpoints), the endpoint's number above it.
std::uint32_t LinuxClientGadget::nextEndpointTag(std::uint32_t handle)
{
    constexpr std::uint32_t kNumbers = 1u << 24;
    endpointsEnabled = endpointsEnabled % (kNumbers - 1) + 1;
    return endpointsEnabled << 8 | (handle & 0xff);
}

void LinuxClientGadget::shutdownAllEndpoints()
{
    std::lock_guard<std::mutex> guard(endpointsMutex);
    for (auto& entry : endpoints)
        retireEndpoint(*entry.second);
    endpoints.clear();
}

// What the endpoint left at the server stays recorded for the next one. Under endpointsMutex.
void LinuxClientGadget::retireEndpoint(ActiveEndpoint& endpoint)
{
    endpoint.shutdown();
    sentRequests.retire(endpoint.tag());
}
