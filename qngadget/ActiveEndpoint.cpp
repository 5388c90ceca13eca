#include "qngadget/ActiveEndpoint.h"

#include <algorithm>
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
// How often it is woken meanwhile, as a signal sent just before it reads is lost.
constexpr std::chrono::milliseconds kIsoHoldRepeat{1};

using Kind = SentRequests::Kind;

std::chrono::milliseconds waitUntil(std::chrono::steady_clock::time_point wake, std::chrono::steady_clock::time_point now)
{
    if (wake <= now)
        return std::chrono::milliseconds(0);
    return std::chrono::ceil<std::chrono::milliseconds>(wake - now);
}

} // namespace

ActiveEndpoint::ActiveEndpoint(const Presentation& presentation, std::uint32_t handle, std::uint32_t tag,
                               std::uint8_t interfaceNumber, const usbdesc::Endpoint& descriptor)
    : presentation(presentation),
      handle(handle),
      endpointTag(tag),
      interface(interfaceNumber),
      endpoint(descriptor),
      packetSize(descriptor.maxPacketSize()),
      batchTime(isoBatchTime(descriptor.bInterval(), presentation.intervalUnit)),
      failedReplies(wxString::Format("Failed replies on ep 0x%02x", descriptor.address()), wxLOG_Message),
      longReplies(wxString::Format("Replies longer than asked on ep 0x%02x", descriptor.address()), wxLOG_Warning),
      lateIsoData(wxString::Format("Late isochronous data on ep 0x%02x", descriptor.address()), wxLOG_Message),
      droppedIsoData(wxString::Format("Isochronous OUT messages dropped on ep 0x%02x", descriptor.address()),
                     wxLOG_Warning),
      failedAlarms(wxString::Format("Alarm errors on ep 0x%02x", descriptor.address()), wxLOG_Error),
      heldIsoPackets(batchTime)
{
}

ActiveEndpoint::~ActiveEndpoint()
{
    shutdown();
}

transfer::EndpointContext ActiveEndpoint::context(std::uint64_t sequence) const
{
    return {presentation.device.address, endpointTag, endpoint.address(), sequence};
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
    if (!endpoint.in()) {
        if (endpoint.bulkOrInterrupt())
            pushCredit(1);
    } else if (endpoint.bulkOrInterrupt()) {
        if (presentation.sent.outstanding(endpointTag, Kind::BulkIntIn) == 0)
            submitBulkIntInRequest();
    } else {
        isoInDepth.adopt(presentation.sent.outstanding(endpointTag, Kind::IsoIn));
        for (std::size_t due = isoInDepth.take(Clock::now()); due > 0; --due)
            submitIsoInRequest();
    }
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
    std::lock_guard<std::mutex> guard(threadLock);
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
        endpoint.bulkOrInterrupt() ? bulkIntInProcessing() : isoInProcessing();
    else
        endpoint.bulkOrInterrupt() ? bulkIntOutProcessing() : isoOutProcessing();
    ended = true;
}

// A packet that the host did not take whole ends the endpoint: the host has gone or reset it.
void ActiveEndpoint::bulkIntInProcessing()
{
    while (std::optional<InItem> item = inData.take()) {
        if (stopRequested || writePacket(item->data) != static_cast<int>(item->data.size()))
            return;
        submitBulkIntInRequest();
    }
}

// A packet is written whatever became of the one before. The thread wakes for the slots that
// come free and the requests that are due to be given up, whatever the host does.
void ActiveEndpoint::isoInProcessing()
{
    while (!stopRequested) {
        const Clock::time_point now = Clock::now();
        refillIsoInRequests(now);
        const std::optional<Clock::time_point> wake = nextIsoInWake(now);
        std::optional<InItem> item = wake ? inData.take(waitUntil(*wake, now)) : inData.take();
        if (!item) {
            if (inData.ended())
                return;
            continue;
        }
        if (item->kind == InItem::Kind::Data)
            writePacket(item->data);
        else
            isoInDepth.free(item->slotFreeAt);
    }
}

// A request that its reply has not come for is given up: the slot goes to a new one, and the
// late reply is one nobody asked for.
void ActiveEndpoint::refillIsoInRequests(Clock::time_point now)
{
    const std::size_t givenUp =
        presentation.sent.giveUp(endpointTag, Kind::IsoIn, now - isoGiveUpAfter(batchTime));
    if (givenUp > 0)
        QN_LOG_WITHIN(failedReplies, "ISO IN request on ep 0x%02x not answered within %lld ms, asked again",
                      endpoint.address(),
                      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 isoGiveUpAfter(batchTime)).count()));
    for (std::size_t i = 0; i < givenUp; ++i)
        isoInDepth.free(now);
    for (std::size_t due = isoInDepth.take(now); due > 0; --due)
        submitIsoInRequest();
}

std::optional<ActiveEndpoint::Clock::time_point> ActiveEndpoint::nextIsoInWake(Clock::time_point now) const
{
    std::optional<Clock::time_point> wake = isoInDepth.nextFree(now);
    if (const std::optional<Clock::time_point> oldest = presentation.sent.oldestSent(endpointTag, Kind::IsoIn)) {
        const Clock::time_point giveUpAt = *oldest + isoGiveUpAfter(batchTime);
        wake = wake ? std::min(*wake, giveUpAt) : giveUpAt;
    }
    return wake;
}

void ActiveEndpoint::bulkIntOutProcessing()
{
    std::vector<std::uint8_t> packet;
    while (!stopRequested) {
        if (!outCredits.take())
            return;
        if (!readPacket(packet))
            return;
        const std::uint64_t sequence = presentation.sent.note(endpointTag, Kind::BulkIntOut, 0, Clock::now());
        send(transfer::buildBulkIntOut(context(sequence), transferKind(), packet.data(),
                                       static_cast<std::uint32_t>(packet.size())));
    }
}

// A read broken by the alarm of packets held too long or by sendHeldIsoPackets() goes on;
// one that fails leaves the endpoint waiting for its shutdown, which closes the credits.
void ActiveEndpoint::isoOutProcessing()
{
    WakeUpAlarm staleAlarm;
    std::vector<std::uint8_t> packet;
    while (!stopRequested) {
        isoHeldFor = isoHoldAsked.load();
        if (readPacket(packet)) {
            holdIsoPacket(std::move(packet), staleAlarm);
            continue;
        }
        if (errno != EINTR) {
            outCredits.take();
            return;
        }
        std::lock_guard<std::mutex> guard(heldIsoPacketsLock);
        if (std::optional<IsoOutBatch::Packets> stale = heldIsoPackets.takeStale(Clock::now()))
            sendIsoOut(*stale);
        if (!heldIsoPackets.staleAt())
            staleAlarm.disarm();
    }
}

// The alarm is set for when what is held becomes stale, anew with each packet.
void ActiveEndpoint::holdIsoPacket(std::vector<std::uint8_t> packet, WakeUpAlarm& staleAlarm)
{
    std::lock_guard<std::mutex> guard(heldIsoPacketsLock);
    if (std::optional<IsoOutBatch::Packets> packets = heldIsoPackets.hold(std::move(packet), Clock::now())) {
        sendIsoOut(*packets);
        staleAlarm.disarm();
    } else if (!staleAlarm.arm(*heldIsoPackets.staleAt(), batchTime / transfer::kIsoPackets)) {
        const int error = errno;
        QN_LOG_WITHIN(failedAlarms, "Error %d setting the alarm of ep 0x%02x, %s", error,
                      endpoint.address(), systemErrorText(error));
    }
}

// A thread that waits for its shutdown after a failed read holds all it read already; the
// wait for it is bounded by that.
void ActiveEndpoint::sendHeldIsoPackets()
{
    if (endpoint.in() || endpoint.bulkOrInterrupt())
        return;
    const std::uint64_t asked = ++isoHoldAsked;
    const Clock::time_point deadline = Clock::now() + kIsoHoldWait;
    while (isoHeldFor.load() < asked && !ended.load() && Clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> guard(threadLock);
            wakeOnce(thread);
        }
        std::this_thread::sleep_for(kIsoHoldRepeat);
    }
    std::lock_guard<std::mutex> guard(heldIsoPacketsLock);
    if (std::optional<IsoOutBatch::Packets> packets = heldIsoPackets.takeHeld())
        sendIsoOut(*packets);
}

// Under heldIsoPacketsLock. The messages that their server has not answered within the time
// that an IN request has are forgotten, so that their records stay bounded.
void ActiveEndpoint::sendIsoOut(const IsoOutBatch::Packets& packets)
{
    const std::size_t waiting = presentation.driver.waitingToSend(presentation.device.connectionId);
    if (waiting > kIsoOutBacklogLimit) {
        QN_LOG_WITHIN(droppedIsoData,
                      "Iso EP 0x%02x: %zu packets dropped, %zu bytes wait to be sent to the server", endpoint.address(),
                      packets.size(), waiting);
        return;
    }
    const Clock::time_point now = Clock::now();
    presentation.sent.giveUp(endpointTag, Kind::IsoOut, now - isoGiveUpAfter(batchTime));
    const std::uint64_t sequence = presentation.sent.note(endpointTag, Kind::IsoOut, 0, now);
    send(transfer::buildIsoOut(context(sequence), packets));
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
    errno = error;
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
        QN_LOG_WITHIN(lateIsoData, "Iso EP 0x%02x data arriving too slow", endpoint.address());
    else if (error != EINTR || !stopRequested)
        QN_LOG_ERROR("Error %u writing %u bytes to IN ep 0x%02x, %s", error, length, endpoint.address(),
                     systemErrorText(error));
    return result;
}

// --- Requests and queues -------------------------------------------------------------

void ActiveEndpoint::submitBulkIntInRequest()
{
    const std::uint64_t sequence = presentation.sent.note(endpointTag, Kind::BulkIntIn, packetSize, Clock::now());
    send(transfer::buildBulkIntInRequest(context(sequence), transferKind(), packetSize));
}

void ActiveEndpoint::submitIsoInRequest()
{
    const std::uint64_t sequence = presentation.sent.note(endpointTag, Kind::IsoIn, packetSize, Clock::now());
    send(transfer::buildIsoInRequest(context(sequence), packetSize));
}

void ActiveEndpoint::pushCredit(int credit)
{
    outCredits.push(credit);
}

// --- Replies, on the driver thread ---------------------------------------------------

void ActiveEndpoint::handleBulkIntAck(const transfer::BulkIntReply& reply, const SentRequests::Request& request,
                                      Message message)
{
    if (!reply.in) {
        if (reply.status >= 0)
            pushCredit(1);
        else
            QN_LOG_WITHIN(failedReplies, "BI OUT ACK FAILED on ep 0x%02x result = %d",
                          endpoint.address(), reply.status);
        return;
    }
    if (reply.status >= 0) {
        const std::uint32_t length = std::min(reply.dataLength, request.length);
        if (length < reply.dataLength)
            QN_LOG_WITHIN(longReplies, "BI IN ACK on ep 0x%02x brings %u bytes for %u asked, cut",
                          endpoint.address(), reply.dataLength, request.length);
        inData.push({InItem::Kind::Data, {reply.data, length}, std::move(message), {}});
    } else if (reply.status == transfer::kStatusStalled) {
        if (presentation.io.setEndpointHalt(handle) < 0) {
            const int error = errno;
            QN_LOG_ERROR("Error %u setting halt for ep 0x%02x, %s", error, endpoint.address(), systemErrorText(error));
        }
        // The next request waits for the halt to be cleared, so that the endpoint keeps one
        // request at the server however often the device stalls.
        const std::uint64_t sequence = presentation.sent.note(endpointTag, Kind::ClearHalt, 0, Clock::now());
        send(transfer::buildClearHalt(context(sequence)));
    } else {
        QN_LOG_WITHIN(failedReplies, "BI IN ACK FAILED on ep 0x%02x result = %d", endpoint.address(), reply.status);
    }
}

// Only a stalled bulk or interrupt IN endpoint asks for a clear halt.
void ActiveEndpoint::handleClearHaltAck(const transfer::ClearHaltReply& reply)
{
    if (reply.result != 0) {
        QN_LOG_WITHIN(failedReplies, "CLEAR HALT ACK FAILED on ep 0x%02x result = %d",
                      endpoint.address(), reply.result);
        return;
    }
    submitBulkIntInRequest();
}

// The start of the batch, which frees the slot once the packets before it have been written,
// or a batch time on when the reply has none, then the reply's packets, each cut to its slot;
// the last holds the reply.
void ActiveEndpoint::handleIsoAck(const transfer::IsoReply& reply, const SentRequests::Request& request,
                                  Message message)
{
    if (reply.status < 0)
        QN_LOG_WITHIN(failedReplies, "ISO %s ACK FAILED on ep 0x%02x result = %d",
                      reply.in ? "IN" : "OUT", endpoint.address(), reply.status);
    if (!reply.in)
        return;
    if (reply.packets.empty()) {
        inData.push({InItem::Kind::BatchStart, {}, std::move(message), Clock::now() + batchTime});
        return;
    }
    inData.push({InItem::Kind::BatchStart, {}, {}, Clock::time_point::min()});
    for (std::size_t i = 0; i < reply.packets.size(); ++i) {
        const transfer::IsoPacketData& packet = reply.packets[i];
        const std::uint32_t length = std::min(packet.length, request.length);
        if (length < packet.length)
            QN_LOG_WITHIN(longReplies, "ISO IN ACK on ep 0x%02x brings a packet of %u bytes for %u, cut",
                          endpoint.address(), packet.length, request.length);
        Message holder = i + 1 == reply.packets.size() ? std::move(message) : Message{};
        inData.push({InItem::Kind::Data, {packet.data, length}, std::move(holder), {}});
    }
}
