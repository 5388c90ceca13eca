/*
 * Answers the USB transfer messages of the devices that a connection holds, keeping one Session
 * for each connection and device address, tied to the binding that is current in the DeviceModel.
 * received looks the session up, which forgets one whose binding has ended. It then dispatches by
 * message type to control, bulk, isochronous, clearHalt or a reset, and afterwards retries the
 * session's held IN requests through answerHeld. Every public call takes mutex_, and the private
 * members assume it is held while they change activity_ and sessions_ and send replies.
 * activityChanged_ is signalled after each change so that waitForActivity can check its condition
 * again.
 */
#include "fakeserver/TransferHandler.h"

#include "fakeserver/ServerConnection.h"

#include <cstdio>
#include <optional>

namespace fakeserver {

namespace {

using Bytes = std::vector<std::uint8_t>;

// kStopUsingDevice is not in this list; received checks it on its own, since it is looked at only
// to drop a stale session and wake waiters.
bool isTransferRequest(std::uint8_t type)
{
    switch (type) {
    case kControlTransfer:
    case kBulkTransfer:
    case kResetDevice:
    case kClearHalt:
    case kIsoTransfer:
    case kIsoTransferForPackedReply:
        return true;
    default:
        return false;
    }
}

// Only the bulk and interrupt kinds can fit, so a bulk request naming an isochronous endpoint, or
// any other kind value, ends in kStatusNoEndpoint.
bool kindFits(const EndpointInfo& endpoint, std::uint32_t kind)
{
    return (kind == kKindBulk && endpoint.type == kBulkEndpoint) ||
           (kind == kKindInterrupt && endpoint.type == kInterruptEndpoint);
}

// A bulk or interrupt endpoint of the active settings, of the kind that the request names.
std::optional<EndpointInfo> endpointFor(const ControlRequests& control, const BulkTransfer& transfer)
{
    const auto endpoint = control.activeEndpoint(transfer.endpoint);
    if (!endpoint || !kindFits(*endpoint, transfer.kind))
        return std::nullopt;
    return endpoint;
}

bool isIsochronous(const std::optional<EndpointInfo>& endpoint)
{
    return endpoint && endpoint->type == kIsochronousEndpoint;
}

// Every packet of the request failed with the status.
IsoOutcome isoFailure(const IsoTransfer& transfer, std::int32_t status)
{
    // The outcome's data stays empty, and each packet keeps its requested length with an actual
    // length of 0, so the reply carries the packet table but no data.
    IsoOutcome outcome{status, {}, {}};
    for (const IsoPacket& packet : transfer.packets)
        outcome.packets.push_back({packet.length, 0, status});
    return outcome;
}

// Each form of the request has its own form of reply.
Message isoReply(const Message& request, const IsoOutcome& outcome)
{
    const RequestContext context = requestContext(request);
    // kIsoTransfer gets the slotted reply of buildIsoReply; kIsoTransferForPackedReply, the only
    // other type that reaches here, gets the packed one.
    return request.type() == kIsoTransfer ? buildIsoReply(context, outcome) : buildPackedIsoReply(context, outcome);
}

// The answer to a request for a device that the connection does not hold; none for a reset
// and for a malformed request.
std::optional<Message> refusal(const Message& request)
{
    switch (request.type()) {
    case kControlTransfer:
        // The refusal echoes the request's own setup packet, with no data.
        if (const auto transfer = parseControlTransfer(request))
            return buildControlReply(requestContext(request), transfer->setup, kStatusNoDevice);
        break;
    case kBulkTransfer:
        if (parseBulkTransfer(request))
            return buildBulkReply(requestContext(request), kStatusNoDevice);
        break;
    case kClearHalt:
        if (parseClearHalt(request))
            return buildClearHaltReply(requestContext(request), kStatusNoDevice);
        break;
    case kIsoTransfer:
    case kIsoTransferForPackedReply:
        if (const auto transfer = parseIsoTransfer(request))
            return isoReply(request, isoFailure(*transfer, kStatusNoDevice));
        break;
    default:
        break;
    }
    return std::nullopt;
}

// The header fields of a request's context that a reply hands back: the direction word and
// the client's number of the request.
constexpr std::size_t kRequestWordOffset = kContextOffset;
// The request number sits 8 bytes into the context, after the direction word's slot; unaskedReply
// overwrites all 8 of its bytes.
constexpr std::size_t kRequestNumberOffset = kContextOffset + 8;
constexpr std::size_t kRequestNumberSize = 8;
constexpr std::size_t kUnaskedReplySize = 256 * 1024;
constexpr std::size_t kLongReplyExtra = 64 * 1024;

// A bulk IN reply of kUnaskedReplySize for the request's endpoint, with a number that the
// client never sent.
Message unaskedReply(const Message& reply)
{
    RequestContext context = requestContext(reply);
    // kRequestWordOffset equals kContextOffset, so context[0] is the first byte of the direction
    // word; it is set to 1 to mark the reply as IN.
    context[0] = 1;
    std::fill_n(context.begin() + (kRequestNumberOffset - kContextOffset), kRequestNumberSize, 0xff);
    const Bytes data(kUnaskedReplySize, 0);
    // The status is the data length, as for a bulk IN reply that succeeded: 262144.
    return buildBulkReply(context, static_cast<std::int32_t>(data.size()), data);
}

Message otherDirection(const Message& reply)
{
    Message copy = reply;
    // Any nonzero direction word counts as IN and becomes 0, and zero becomes 1; the rest of the
    // copied reply is unchanged.
    const bool in = readU32(copy.bytes, kRequestWordOffset) != 0;
    writeU32(copy.bytes, kRequestWordOffset, in ? 0 : 1);
    return copy;
}

// Each packet that carries data brings it twice, its slot as long.
IsoOutcome doubledPackets(const IsoOutcome& outcome)
{
    IsoOutcome doubled{outcome.status, {}, {}};
    auto source = outcome.data.begin();
    for (const IsoPacket& packet : outcome.packets) {
        // Walks outcome.data in packet order, taking actualLength bytes for each packet, so the
        // data must hold exactly the sum of the actual lengths.
        const auto end = source + packet.actualLength;
        doubled.data.insert(doubled.data.end(), source, end);
        doubled.data.insert(doubled.data.end(), source, end);
        source = end;
        // A packet with data grows its slot to twice its actual length, even beyond the requested
        // length. Length 8 with 5 actual bytes becomes length 10, actual 10, with 10 data bytes,
        // while an empty packet keeps length 8 and actual 0.
        const std::uint32_t length = packet.actualLength == 0 ? packet.length : 2 * packet.actualLength;
        doubled.packets.push_back({length, 2 * packet.actualLength, packet.status});
    }
    return doubled;
}

// A disk's transport starts afresh with each binding; its image stays.
std::optional<BulkOnlyTransport> diskTransport(const Device& device)
{
    if (device.behaviour != DataBehaviour::Disk || !device.disk)
        return std::nullopt;
    return BulkOnlyTransport(ScsiDisk(device.disk, device.vendor, device.product));
}

}  // namespace

// echoedLength and replyFault are copied from the Device when the session starts, so each binding
// answers with the values it began with.
TransferHandler::Session::Session(std::uint64_t binding, const Device& device)
    : binding(binding),
      control(device),
      behaviours(device.behaviour, device.pattern, device.stallAfter, device.stallCount, diskTransport(device)),
      echoedLength(device.echoedLength),
      replyFault(device.replyFault)
{
}

TransferHandler::TransferHandler(std::shared_ptr<const DeviceModel> model, Log log)
    : model_(std::move(model)), log_(std::move(log))
{
}

void TransferHandler::received(ServerConnection& connection, const Message& message)
{
    if (!message.wellFormed())
        return;
    const std::uint8_t type = message.type();
    if (type != kStopUsingDevice && !isTransferRequest(type))
        return;
    const std::uint32_t address = readU32(message.bytes, kDeviceAddressOffset);
    std::lock_guard lock(mutex_);
    // Looking the session up forgets it when the device has been released.
    Session* session = currentSession(connection, address);
    // kStopUsingDevice needs only the lookup above. The DeviceModel, placed before this handler,
    // has already released the device, so the stale session is erased and waiters see its held
    // requests gone.
    if (type == kStopUsingDevice) {
        activityChanged_.notify_all();
        return;
    }
    // No session means this connection holds no current binding, or the model has no Device, so
    // the request is refused with kStatusNoDevice where it has a reply form.
    if (!session) {
        if (const auto answer = refusal(message))
            connection.send(*answer);
        return;
    }
    // activity_ is keyed by address alone and outlives sessions, so counts add up across bindings
    // and connections; operator[] creates the entry on first use.
    DeviceActivity& activity = activity_[address];
    handle(connection, *session, activity, message);
    // Held IN requests are retried after every handled message, so one queued earlier is answered
    // on the first pass where behaviours.in has data for it.
    answerHeld(connection, *session, activity);
    activityChanged_.notify_all();
}

void TransferHandler::closed(ServerConnection& connection)
{
    std::lock_guard lock(mutex_);
    // Erasing drops every session of the connection along with its held requests; the pointer key
    // has to go before the connection is destroyed.
    sessions_.erase(&connection);
    activityChanged_.notify_all();
}

DeviceActivity TransferHandler::activity(std::uint32_t address) const
{
    std::lock_guard lock(mutex_);
    return snapshot(address);
}

bool TransferHandler::waitForActivity(std::uint32_t address,
                                      const std::function<bool(const DeviceActivity&)>& condition,
                                      std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    // The predicate runs under the lock before waiting and after each wake-up, and snapshot is
    // rebuilt each time, so heldInRequests reflects the sessions as they are now.
    return activityChanged_.wait_for(lock, timeout, [&] { return condition(snapshot(address)); });
}

void TransferHandler::setAnswering(bool answering)
{
    std::lock_guard lock(mutex_);
    answering_ = answering;
    // Visits every session of every connection and drops those whose binding is no longer current,
    // so their held requests are never answered. When answering is false, answerHeld returns at
    // once and this only prunes.
    for (auto& [connection, sessions] : sessions_) {
        for (auto entry = sessions.begin(); entry != sessions.end();) {
            auto& [address, session] = *entry;
            if (!isCurrent(*connection, address, session)) {
                entry = sessions.erase(entry);
                continue;
            }
            answerHeld(*connection, session, activity_[address]);
            ++entry;
        }
    }
    activityChanged_.notify_all();
}

// The private members below run with the mutex held.

void TransferHandler::handle(ServerConnection& connection, Session& session, DeviceActivity& activity,
                             const Message& message)
{
    switch (message.type()) {
    case kControlTransfer:
        control(connection, session, activity, message);
        break;
    case kBulkTransfer:
        bulk(connection, session, activity, message);
        break;
    case kIsoTransfer:
    case kIsoTransferForPackedReply:
        isochronous(connection, session, activity, message);
        break;
    case kClearHalt:
        clearHalt(connection, session, activity, message);
        break;
    case kResetDevice:
        // A reset clears every halt and resets the behaviours, but no reply is sent.
        ++activity.resets;
        session.control.clearHalts();
        session.behaviours.reset();
        break;
    default:
        break;
    }
}

void TransferHandler::control(ServerConnection& connection, Session& session, DeviceActivity& activity,
                              const Message& message)
{
    const auto transfer = parseControlTransfer(message);
    if (!transfer)
        return;
    // The record keeps the request's original setup; the echoed length below alters only the copy
    // that is answered and echoed.
    activity.controlRequests.push_back({transfer->setup, Bytes(transfer->data.begin(), transfer->data.end())});
    SetupPacket setup = transfer->setup;
    // With echoedLength set, the behaviours and the standard answers see that length instead of
    // the client's, and the reply echoes it: a request for 18 bytes with echoedLength 64 is
    // answered as if 64 had been asked.
    setup.length = session.echoedLength.value_or(setup.length);
    auto claimed = session.behaviours.claim(setup, transfer->data);
    // A behaviour that claims the request wins; otherwise ControlRequests answers it as a standard
    // request.
    const ControlAnswer answer = claimed ? std::move(*claimed) : session.control.answer(setup);
    connection.send(buildControlReply(requestContext(message), setup, answer.status, answer.data));
}

// An IN request joins the held ones, which answerHeld answers in order; only its stall is
// decided on arrival, as that counts requests.
void TransferHandler::bulk(ServerConnection& connection, Session& session, DeviceActivity& activity,
                           const Message& message)
{
    const auto transfer = parseBulkTransfer(message);
    if (!transfer)
        return;
    const auto endpoint = endpointFor(session.control, *transfer);
    if (transfer->in()) {
        // Only bulk endpoints count toward stallsBulkIn. The halt is set now, so answerBulkIn,
        // which checks halted first, returns kStatusStall whenever the request is finally
        // answered. A request for no valid endpoint is held too and refused in its turn.
        if (endpoint && endpoint->type == kBulkEndpoint && session.behaviours.stallsBulkIn())
            session.control.halt(transfer->endpoint);
        session.held.push_back(message);
        return;
    }
    // An OUT for an invalid or wrong-kind endpoint is neither counted nor passed to the
    // behaviours. A valid one is acknowledged with its byte count as the status, so 512 bytes give
    // status 512.
    std::int32_t status = kStatusNoEndpoint;
    if (endpoint) {
        const auto mismatch = session.behaviours.out(*endpoint, transfer->data);
        EndpointActivity& counts = activity.endpoints[transfer->endpoint];
        counts.bytesReceived += transfer->data.size();
        ++counts.packetsReceived;
        const std::uint32_t address = readU32(message.bytes, kDeviceAddressOffset);
        countPatternMismatch(session, activity, address, transfer->endpoint, mismatch);
        status = static_cast<std::int32_t>(transfer->data.size());
    }
    sendDataReply(connection, session, buildBulkReply(requestContext(message), status));
}

void TransferHandler::isochronous(ServerConnection& connection, Session& session, DeviceActivity& activity,
                                  const Message& message)
{
    const auto transfer = parseIsoTransfer(message);
    if (!transfer)
        return;
    // Isochronous IN requests are held without any check; the endpoint is checked only when
    // answerIsoIn answers them.
    if (transfer->in()) {
        session.held.push_back(message);
        return;
    }
    const auto endpoint = session.control.activeEndpoint(transfer->endpoint);
    if (!isIsochronous(endpoint)) {
        connection.send(isoReply(message, isoFailure(*transfer, kStatusNoEndpoint)));
        return;
    }
    const auto mismatch = session.behaviours.isoOut(*endpoint, *transfer);
    EndpointActivity& counts = activity.endpoints[transfer->endpoint];
    IsoOutcome outcome;
    for (const IsoPacket& packet : transfer->packets) {
        // The reply reports each packet as received in full with status 0, whatever the request's
        // own status field; only the count below looks at that field.
        outcome.packets.push_back({packet.length, packet.actualLength, 0});
        if (packet.status >= 0)
            ++counts.packetsReceived;
    }
    // bytesReceived adds all the carried data, including the bytes of packets whose status is
    // negative.
    counts.bytesReceived += transfer->data.size();
    const std::uint32_t address = readU32(message.bytes, kDeviceAddressOffset);
    countPatternMismatch(session, activity, address, transfer->endpoint, mismatch);
    sendDataReply(connection, session, isoReply(message, outcome));
}

// Counts an OUT transfer off the pattern; the first of a run on the endpoint is logged.
void TransferHandler::countPatternMismatch(Session& session, DeviceActivity& activity, std::uint32_t address,
                                           std::uint8_t endpoint, const std::optional<PatternMismatch>& mismatch)
{
    if (!mismatch) {
        // A transfer that matches ends the endpoint's run, so the next mismatch is logged again.
        session.offPattern.erase(endpoint);
        return;
    }
    // Every mismatch is counted, but only the first of a run, when insert adds the endpoint, is
    // logged, and nothing is logged without a log_ callback.
    const std::uint64_t count = ++activity.endpoints[endpoint].patternMismatches;
    if (!session.offPattern.insert(endpoint).second || !log_)
        return;
    char line[160];
    // snprintf cuts a longer line to 159 characters.
    std::snprintf(line, sizeof(line),
                  "device %u endpoint 0x%02x: OUT data off the pattern at byte %zu (%u, not %u); "
                  "%llu transfers off it so far",
                  static_cast<unsigned>(address), endpoint, mismatch->offset, mismatch->value, mismatch->expected,
                  static_cast<unsigned long long>(count));
    log_(line);
}

void TransferHandler::clearHalt(ServerConnection& connection, Session& session, DeviceActivity& activity,
                                const Message& message)
{
    const auto endpoint = parseClearHalt(message);
    if (!endpoint)
        return;
    // The clear is counted even when the endpoint is not in the active settings and the reply is
    // kStatusNoEndpoint.
    ++activity.clearHalts;
    std::int32_t result = kStatusNoEndpoint;
    if (session.control.activeEndpoint(*endpoint)) {
        session.control.clearHalt(*endpoint);
        result = 0;
    }
    connection.send(buildClearHaltReply(requestContext(message), result));
}

// Answers what it can of the held IN requests, in order; the others stay held.
void TransferHandler::answerHeld(ServerConnection& connection, Session& session, DeviceActivity& activity)
{
    // While not answering, every held request stays held; setAnswering(true) later calls this for
    // each current session.
    if (!answering_)
        return;
    for (auto request = session.held.begin(); request != session.held.end();) {
        // A request that gets false stays where it is and the loop goes on to later ones; erase
        // returns the iterator that follows the removed request.
        if (answerIn(connection, session, activity, *request))
            request = session.held.erase(request);
        else
            ++request;
    }
}

// The checks run again for a held request, since the settings or halts may have changed while
// it waited. False when there is no data for it yet.
bool TransferHandler::answerIn(ServerConnection& connection, Session& session, DeviceActivity& activity,
                               const Message& request)
{
    // Only bulk and isochronous IN requests are ever held, and each was parsed successfully on
    // arrival, so the parse succeeds again here.
    if (request.type() == kBulkTransfer)
        return answerBulkIn(connection, session, activity, *parseBulkTransfer(request), request);
    // An isochronous IN is always answered on this pass, because isoIn yields an outcome at once.
    answerIsoIn(connection, session, activity, *parseIsoTransfer(request), request);
    return true;
}

bool TransferHandler::answerBulkIn(ServerConnection& connection, Session& session, DeviceActivity& activity,
                                   const BulkTransfer& transfer, const Message& request)
{
    std::int32_t status = kStatusNoEndpoint;
    Bytes data;
    if (const auto endpoint = endpointFor(session.control, transfer)) {
        // A halted endpoint stalls without taking data. Once stallsNextIn fires, the halt keeps
        // every later IN stalled until a clear halt or a reset.
        if (session.control.halted(transfer.endpoint)) {
            status = kStatusStall;
        } else if (session.behaviours.stallsNextIn()) {
            session.control.halt(transfer.endpoint);
            status = kStatusStall;
        } else {
            auto taken = session.behaviours.in(*endpoint, transfer.length);
            // No data yet: the request stays held, and neither a reply nor counts are produced.
            if (!taken)
                return false;
            data = std::move(*taken);
            // Only a reply that fills the request exactly is lengthened, by 64 KiB of zeros. A
            // 512-byte request answered with 512 bytes goes out with 66048 bytes and status 66048,
            // while a shorter reply is left as it is.
            if (session.replyFault == ReplyFault::Long && data.size() == transfer.length)
                data.resize(data.size() + kLongReplyExtra, 0);
            status = static_cast<std::int32_t>(data.size());
        }
    }
    // The counts include stalls and kStatusNoEndpoint answers, each with zero bytes sent.
    EndpointActivity& counts = activity.endpoints[transfer.endpoint];
    ++counts.inRequestsAnswered;
    counts.bytesSent += data.size();
    sendDataReply(connection, session, buildBulkReply(requestContext(request), status, data));
    return true;
}

void TransferHandler::answerIsoIn(ServerConnection& connection, Session& session, DeviceActivity& activity,
                                  const IsoTransfer& transfer, const Message& request)
{
    const auto endpoint = session.control.activeEndpoint(transfer.endpoint);
    IsoOutcome outcome = isIsochronous(endpoint) ? session.behaviours.isoIn(*endpoint, transfer.packets)
                                                 : isoFailure(transfer, kStatusNoEndpoint);
    // An isoFailure outcome passes through the doubling unchanged, since its packets carry no
    // data.
    if (session.replyFault == ReplyFault::Long)
        outcome = doubledPackets(outcome);
    EndpointActivity& counts = activity.endpoints[transfer.endpoint];
    ++counts.inRequestsAnswered;
    counts.bytesSent += outcome.data.size();
    sendDataReply(connection, session, isoReply(request, outcome));
}

void TransferHandler::sendDataReply(ServerConnection& connection, const Session& session, const Message& reply)
{
    // The real reply always goes first, and the fault's extra message follows on the same
    // connection. Long needs nothing here because answerBulkIn and answerIsoIn have already
    // lengthened the data.
    connection.send(reply);
    switch (session.replyFault) {
    case ReplyFault::Unasked:
        connection.send(unaskedReply(reply));
        break;
    case ReplyFault::Duplicate:
        connection.send(reply);
        break;
    case ReplyFault::Direction:
        connection.send(otherDirection(reply));
        break;
    case ReplyFault::None:
    case ReplyFault::Long:
        break;
    }
}

// The connection's session of the device, started for a new binding; none when the connection
// does not hold the device. A session of an ended binding is forgotten.
TransferHandler::Session* TransferHandler::currentSession(ServerConnection& connection, std::uint32_t address)
{
    // A session matches only when the model binds the address to this connection with the same
    // serial; a binding with another serial replaces the old session with a fresh one.
    const auto binding = model_->binding(address);
    const bool holds = binding && binding->connectionId == connection.id();
    // operator[] creates an empty Sessions for the connection even when it holds nothing; closed
    // erases it.
    Sessions& sessions = sessions_[&connection];
    auto found = sessions.find(address);
    if (found != sessions.end() && (!holds || found->second.binding != binding->serial)) {
        sessions.erase(found);
        found = sessions.end();
    }
    if (!holds)
        return nullptr;
    if (found != sessions.end())
        return &found->second;
    // A binding without a Device in the model yields no session, so the request is refused as for
    // a device that is not held.
    const auto device = model_->device(address);
    if (!device)
        return nullptr;
    // try_emplace builds the Session in place from the binding's serial and the Device; std::map
    // keeps the returned pointer valid until that entry is erased.
    return &sessions.try_emplace(address, binding->serial, *device).first->second;
}

bool TransferHandler::isCurrent(const ServerConnection& connection, std::uint32_t address, const Session& session) const
{
    const auto binding = model_->binding(address);
    // Unlike currentSession, this only tests and never erases or creates, so setAnswering and
    // snapshot can use it while iterating.
    return binding && binding->connectionId == connection.id() && binding->serial == session.binding;
}

DeviceActivity TransferHandler::snapshot(std::uint32_t address) const
{
    const auto recorded = activity_.find(address);
    // An address never seen gives zeroed activity. The recorded counts are copied, so the caller's
    // snapshot does not change later.
    DeviceActivity activity = recorded == activity_.end() ? DeviceActivity{} : recorded->second;
    for (const auto& [connection, sessions] : sessions_) {
        const auto session = sessions.find(address);
        // heldInRequests is never stored: it is summed over the current sessions of every
        // connection, so the held requests of an ended binding don't count even before they are
        // erased.
        if (session != sessions.end() && isCurrent(*connection, address, session->second))
            activity.heldInRequests += session->second.held.size();
    }
    return activity;
}

}  // namespace fakeserver
