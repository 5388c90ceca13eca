#include "qngadget/ActiveEndpoint.h"

#include <cerrno>

#include "app/Log.h"
#include "app/SystemErrorText.h"
#include "app/ThreadStart.h"
#include "app/ThreadStartFailure.h"
#include "qngadget/ClientDriver.h"
#include "qngadget/IsoThreadPriority.h"
#include "qngadget/RawGadgetIo.h"
#include "qngadget/WakeUpSignal.h"

namespace {

// How long the thread of an isochronous OUT endpoint may take to hold what it has read.
constexpr std::chrono::milliseconds kIsoHoldWait{100};

} // namespace

ActiveEndpoint::ActiveEndpoint(const Presentation& presentation, std::uint32_t handle, std::uint32_t tag,
                               std::uint8_t interfaceNumber, const usbdesc::Endpoint& descriptor)
    : presentation(presentation),
      handle(handle),
      tag(tag),
      interface(interfaceNumber),
      endpoint(descriptor),
      packetSize(descriptor.maxPacketSize()),
      failedReplies(wxString::Format("Failed replies on ep 0x%02x", descriptor.address())),
      lateIsoData(wxString::Format("Late isochronous data on ep 0x%02x", descriptor.address()))
{
}

ActiveEndpoint::~ActiveEndpoint()
{
    shutdown();
}

transfer::EndpointContext ActiveEndpoint::context() const
{
    return {presentation.device.address, tag, endpoint.address()};
}

std::uint32_t ActiveEndpoint::transferKind() const
{
    return endpoint.interrupt() ? transfer::kKindInterrupt : transfer::kKindBulk;
}

void ActiveEndpoint::send(Message message)
{
    presentation.driver.handleDriverRxMsg(std::move(message), presentation.device.connectionId);
}

void ActiveEndpoint::prime()
{
    if (endpoint.in())
        submitInRequest();
    else
        pushCredit(1);
}

bool ActiveEndpoint::start()
{
    const int error = startThread(thread, &ActiveEndpoint::threadRoutine, this);
    if (error != 0)
        logThreadStartFailure(wxString::Format("ep 0x%02x", unsigned(endpoint.address())), error);
    return error == 0;
}

void ActiveEndpoint::shutdown()
{
    stopRequested = true;
    inData.close();
    outCredits.close();
    if (thread.joinable()) {
        wakeAndJoin(thread, ended);
        if (presentation.io.disableEndpoint(handle) < 0) {
            const int error = errno;
            QN_LOG_ERROR("Error %d disabling ep, %s!", error, systemErrorText(error));
        }
    }
    inData.clear();
    outCredits.clear();
}

// --- The endpoint's thread -----------------------------------------------------------

void ActiveEndpoint::threadRoutine()
{
    if (!endpoint.bulkOrInterrupt())
        raiseIsoThreadPriority();
    if (endpoint.in())
        inEndpointProcessing();
    else if (endpoint.bulkOrInterrupt())
        bulkIntOutProcessing();
    else
        isoOutProcessing();
    ended = true;
}

void ActiveEndpoint::installWakeUp(const char* kindName)
{
    if (!installWakeUpHandler()) {
        const int error = errno;
        QN_LOG_ERROR("Error %d setting sigusr1 for %s ep0x%02x thread, %s", error, kindName, endpoint.address(),
                     systemErrorText(error));
    }
}

// A bulk or interrupt packet that the host did not take whole ends the endpoint: the host
// has gone or reset it. An isochronous packet is sent whatever became of the one before.
void ActiveEndpoint::inEndpointProcessing()
{
    installWakeUp(endpoint.bulkOrInterrupt() ? "BI" : "ISO");
    while (!stopRequested) {
        std::optional<InItem> item = inData.take();
        if (!item)
            return;
        switch (item->kind) {
        case InItem::Kind::Submit:
            submitInRequest();
            break;
        case InItem::Kind::Data:
            if (endpoint.bulkOrInterrupt()) {
                if (writePacket(item->data) != static_cast<int>(item->data.size()))
                    return;
                submitBulkIntInRequest();
            } else {
                writePacket(item->data);
            }
            break;
        }
    }
}

void ActiveEndpoint::bulkIntOutProcessing()
{
    installWakeUp("BI");
    std::vector<std::uint8_t> packet;
    while (!stopRequested) {
        if (!outCredits.take())
            return;
        if (!readPacket(packet))
            return;
        send(transfer::buildBulkIntOut(context(), transferKind(), packet.data(),
                                       static_cast<std::uint32_t>(packet.size())));
    }
}

// A failed read keeps the packets read so far and waits for a credit that only the
// shutdown brings; a read broken by sendHeldIsoPackets() goes on.
void ActiveEndpoint::isoOutProcessing()
{
    installWakeUp("ISO");
    while (!stopRequested) {
        if (!outCredits.take())
            return;
        bool sent = false;
        std::vector<std::uint8_t> packet;
        while (!sent && !stopRequested) {
            const std::uint64_t asked = isoHoldAsked.load();
            isoHeldFor = asked;
            if (readPacket(packet))
                sent = holdIsoPacket(std::move(packet));
            else if (isoHoldAsked.load() == asked)
                break;
        }
        if (sent)
            pushCredit(1);
    }
}

// True when the packet made a message of ten, which has gone out.
bool ActiveEndpoint::holdIsoPacket(std::vector<std::uint8_t> packet)
{
    std::lock_guard<std::mutex> guard(heldIsoPacketsLock);
    heldIsoPackets.push_back(std::move(packet));
    if (heldIsoPackets.size() < transfer::kIsoPackets)
        return false;
    sendIsoOut();
    return true;
}

// A thread that waits for a credit after a failed read holds all it read already; the
// wait for it is bounded by that.
void ActiveEndpoint::sendHeldIsoPackets()
{
    if (endpoint.in() || endpoint.bulkOrInterrupt())
        return;
    const std::uint64_t asked = ++isoHoldAsked;
    wakeUntil(thread, [&] { return isoHeldFor.load() >= asked || ended.load(); }, kIsoHoldWait);
    std::lock_guard<std::mutex> guard(heldIsoPacketsLock);
    if (!heldIsoPackets.empty())
        sendIsoOut();
}

// Under heldIsoPacketsLock.
void ActiveEndpoint::sendIsoOut()
{
    send(transfer::buildIsoOut(context(), heldIsoPackets));
    heldIsoPackets.clear();
}

bool ActiveEndpoint::readPacket(std::vector<std::uint8_t>& packet)
{
    packet.resize(packetSize);
    const int result = presentation.io.readEndpoint(handle, packet.data(), packetSize);
    if (result >= 0) {
        packet.resize(static_cast<std::size_t>(result));
        return true;
    }
    const int error = errno;
    if (!endpoint.bulkOrInterrupt() && error == ENODATA) {
        packet.clear();
        return true;
    }
    if (error != EINTR)
        QN_LOG_ERROR("Error %u reading ep 0x%02x, %s", error, endpoint.address(), systemErrorText(error));
    return false;
}

int ActiveEndpoint::writePacket(std::span<const std::uint8_t> packet)
{
    const auto length = static_cast<std::uint32_t>(packet.size());
    const int result = presentation.io.writeEndpoint(handle, packet.data(), length);
    if (result >= 0)
        return result;
    const int error = errno;
    if (!endpoint.bulkOrInterrupt() && (error == ENODATA || error == EXDEV))
        QN_LOG_LIMITED(lateIsoData, QN_LOG_MESSAGE, "Iso EP 0x%02x data arriving too slow", endpoint.address());
    else if (error != EINTR || !stopRequested)
        QN_LOG_ERROR("Error %u writing %u bytes to IN ep 0x%02x, %s", error, length, endpoint.address(),
                     systemErrorText(error));
    return result;
}

// --- Requests and queues -------------------------------------------------------------

void ActiveEndpoint::submitInRequest()
{
    if (endpoint.bulkOrInterrupt())
        submitBulkIntInRequest();
    else
        submitIsoInRequest();
}

std::optional<std::uint32_t> ActiveEndpoint::inRequestLeft() const
{
    if (endpoint.in() && inRequestAtServer)
        return tag;
    return std::nullopt;
}

void ActiveEndpoint::submitBulkIntInRequest()
{
    inRequestAtServer = true;
    send(transfer::buildBulkIntInRequest(context(), transferKind(), packetSize));
}

void ActiveEndpoint::submitIsoInRequest()
{
    inRequestAtServer = true;
    send(transfer::buildIsoInRequest(context(), packetSize));
}

void ActiveEndpoint::pushInData(std::span<const std::uint8_t> data, Message reply)
{
    inData.push({InItem::Kind::Data, data, std::move(reply)});
}

void ActiveEndpoint::pushSubmit(Message reply)
{
    inData.push({InItem::Kind::Submit, {}, std::move(reply)});
}

void ActiveEndpoint::pushCredit(int credit)
{
    outCredits.push(credit);
}

// --- Replies, on the driver thread ---------------------------------------------------

void ActiveEndpoint::handleBulkIntAck(const transfer::BulkIntReply& reply, Message message)
{
    if (!reply.in) {
        if (reply.status >= 0)
            pushCredit(1);
        else
            QN_LOG_LIMITED(failedReplies, QN_LOG_MESSAGE, "BI OUT ACK FAILED on ep 0x%02x result = %d",
                           endpoint.address(), reply.status);
        return;
    }
    inRequestAtServer = false;
    if (reply.status >= 0) {
        pushInData({reply.data, reply.dataLength}, std::move(message));
    } else if (reply.status == transfer::kStatusStalled) {
        if (presentation.io.setEndpointHalt(handle) < 0) {
            const int error = errno;
            QN_LOG_ERROR("Error %u setting halt for ep 0x%02x, %s", error, endpoint.address(), systemErrorText(error));
        }
        // The next request waits for the halt to be cleared, so that the endpoint keeps one
        // request at the server however often the device stalls.
        send(transfer::buildClearHalt(context()));
    } else {
        QN_LOG_LIMITED(failedReplies, QN_LOG_MESSAGE, "BI IN ACK FAILED on ep 0x%02x result = %d",
                       endpoint.address(), reply.status);
    }
}

void ActiveEndpoint::handleClearHaltAck(const transfer::ClearHaltReply& reply)
{
    if (reply.result != 0) {
        QN_LOG_LIMITED(failedReplies, QN_LOG_MESSAGE, "CLEAR HALT ACK FAILED on ep 0x%02x result = %d",
                       endpoint.address(), reply.result);
        return;
    }
    if (!endpoint.in())
        pushCredit(1);
    else if (endpoint.bulkOrInterrupt())
        submitBulkIntInRequest();
    else
        QN_LOG_LIMITED(failedReplies, QN_LOG_ERROR, "Clear halt on iso?");
}

// One new request per reply. It goes out once the reply's first packet has been written,
// so that the next ten packets are here before the host has taken the other nine: the host
// asks for a packet every interval, and one that is not there misses its frame. The queue
// holds two replies at most, as the next request waits for the first packet of the last.
void ActiveEndpoint::handleIsoAck(const transfer::IsoReply& reply, Message message)
{
    if (!reply.in) {
        if (reply.status < 0)
            QN_LOG_LIMITED(failedReplies, QN_LOG_MESSAGE, "ISO OUT ACK FAILED on ep 0x%02x result = %d",
                           endpoint.address(), reply.status);
        return;
    }
    inRequestAtServer = false;
    if (reply.status < 0)
        QN_LOG_LIMITED(failedReplies, QN_LOG_MESSAGE, "ISO IN ACK FAILED on ep 0x%02x result = %d",
                       endpoint.address(), reply.status);
    if (reply.packets.empty()) {
        pushSubmit(std::move(message));
        return;
    }
    for (std::size_t i = 0; i < reply.packets.size(); ++i) {
        const transfer::IsoPacketData& packet = reply.packets[i];
        const bool last = i + 1 == reply.packets.size();
        pushInData({packet.data, packet.length}, last ? std::move(message) : Message{});
        if (i == 0)
            pushSubmit();
    }
}
