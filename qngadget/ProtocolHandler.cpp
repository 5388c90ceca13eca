/*
 * Carries one server connection's protocol on the client side, in two directions. Server messages
 * are queued by queueMessage, taken one at a time by a worker thread, and dispatched by type
 * through a static table. Requests from the rest of the client arrive as wx thread events bound to
 * this handler and go out through the connection's send queue. Replies for the client driver are
 * forwarded to whatever driver the shared slot holds, some of them checked or rewritten first,
 * while server news becomes events for the main thread that carry the handled message's budget
 * share. The handler also keeps, for its connection, the device addresses the server offers, which
 * of them are mass storage, and when the server's own use requests are held back.
 */
#include "qngadget/ProtocolHandler.h"

#include <wx/app.h>

#include "app/ConnectionStateBits.h"
#include "app/DeviceTable.h"
#include "app/EventIds.h"
#include "app/EventPayloads.h"
#include "app/Log.h"
#include "app/MessageTexts.h"
#include "app/SerializablePayloads.h"
#include "app/ThreadEvents.h"
#include "app/ThreadStart.h"
#include "app/ThreadStartFailure.h"
#include "net/Connection.h"
#include "net/MessageCatalogue.h"
#include "qngadget/ProtocolMessages.h"
#include "qngadget/ProtocolPayloads.h"

namespace {

// The USB interface class code of mass storage. handleDeviceState compares it with a device's
// first interface class.
constexpr int kMassStorageClass = 8;

bool sameSerial(const wxString& a, const wxString& b)
{
    // Two serials match only when their lengths and their contents are both equal.
    return a.length() == b.length() && a == b;
}

} // namespace

// Each line limit is made by the connection with its own label and level, so each kind of line is
// gated on its own.
ProtocolHandler::ProtocolHandler(Connection& connection, ClientDriverSlot& clientDriverSlot, RetryDelay retryDelay)
    : connection(connection),
      clientDriverSlot(clientDriverSlot),
      serverUseRequests(std::move(retryDelay)),
      shortMessages(connection.shortMessages()),
      malformedReplies(connection.lineLimit("Replies that do not add up", wxLOG_Warning)),
      skippedUaspInterfaces(connection.lineLimit("UASP interfaces skipped", wxLOG_Message)),
      notices(connection.lineLimit("Server notices", wxLOG_Message)),
      serverMessages(connection.lineLimit("Server messages", wxLOG_Message)),
      unshareErrors(connection.lineLimit("Unsharing errors", wxLOG_Message)),
      unaskedBinds(connection.lineLimit("Bind acknowledgements not asked for", wxLOG_Warning)),
      secondBinds(connection.lineLimit("Devices bound while another is presented", wxLOG_Warning)),
      heldUseRequests(connection.lineLimit("Server requests to use a device held back", wxLOG_Message)),
      refusedDevices(connection.lineLimit("Devices refused", wxLOG_Warning)),
      unsupportedRequests(connection.lineLimit("Requests this server does not support", wxLOG_Message))
{
    // The request events are bound before the worker starts. If the thread then fails to start,
    // they are unbound at once, so no request is sent for a connection about to close.
    bindRequestEvents();
    // The server learns that the client has taken its hello before anything else.
    send(protocol::buildHeaderOnly(MSG_CLIENT_READY));
    // startThread returns a non-zero error when the thread cannot start. Otherwise the worker runs
    // messageThreadRoutine on this handler.
    if (const int error = startThread(worker, &ProtocolHandler::messageThreadRoutine, this); error != 0) {
        // Nothing the server sends could be handled: the connection goes.
        logThreadStartFailure(wxString::Format("connection %u protocol handler", unsigned(connectionId())), error);
        unbindEvents();
        // The close is asked for by an event that carries the connection id, rather than being
        // done inside the constructor.
        postIntEvent(EVT_CLOSE_CONNECTION, connectionId());
    }
}

ProtocolHandler::~ProtocolHandler()
{
    // The steps come in this order for a reason. Unbinding first stops new requests from reaching
    // a handler that is going away. Closing the queue is what ends the worker's take loop, and the
    // join then waits for the message in hand to finish.
    unbindEvents();
    queue.close();
    if (worker.joinable())
        worker.join();
}

ServerProtocolFactory ProtocolHandler::factory(ClientDriverSlot& clientDriverSlot, RetryDelay retryDelay)
{
    // The slot is captured by reference, so it has to outlive every handler the factory makes. The
    // retry delay is captured by value, and each handler gets its own copy.
    return [&clientDriverSlot, retryDelay](Connection& connection) {
        return std::make_unique<ProtocolHandler>(connection, clientDriverSlot, retryDelay);
    };
}

// The catalogue's replies for the driver go on as they are, unless an entry of their own
// looks at them on the way; the news of the server has an entry each; the ignored types are
// freed unread, and so is every other type. A message too short for its type is logged.
const ProtocolHandler::DispatchTable& ProtocolHandler::dispatchTable()
{
    // The first list routes by the catalogue's route for a type. The second gives single types
    // their own entry. After them, nullptr is the entry for every type left over, so handleMessage
    // calls nothing for those, and refuseShortMessage takes a message too short for its type.
    static const DispatchTable table(
        {
            {MessageRoute::driverQueue, &ProtocolHandler::forwardToDriver},
            {MessageRoute::ignored, &ProtocolHandler::handleCallbackMsg},
        },
        {
            {MSG_UNBIND_DEVICE, &ProtocolHandler::handleUnbindDeviceMsg},
            {MSG_CONTROL_TRANSFER_ACK, &ProtocolHandler::handleCtrlTransferAck},
            {MSG_DEVICE_STATE, &ProtocolHandler::handleDeviceStateMsg},
            {MSG_SERVER_MESSAGE, &ProtocolHandler::handleServerMessage},
            {MSG_BIND_ACK, &ProtocolHandler::handleBindAckMsg},
            {MSG_SERVER_CONFIG_CHANGED, &ProtocolHandler::handleServerConfigChangedMsg},
            {MSG_SERVER_NOTICE, &ProtocolHandler::handleServerNoticeMsg},
            {MSG_PORT_POWER_CONTROL_ACK, &ProtocolHandler::handlePortPowerControlAckMsg},
            {MSG_START_SERVER_ADMIN, &ProtocolHandler::handleStartServerAdminMsg},
            {MSG_REMOTE_EXEC_RESPONSE, &ProtocolHandler::handleRemoteExecResponseMsg},
            {MSG_LIST_REVERSE_CLIENTS_ACK, &ProtocolHandler::handleListReverseClientsAckMsg},
            {MSG_REQUEST_USE_DEVICE, &ProtocolHandler::handleRequestUseDeviceMsg},
            {MSG_ISO_TRANSFER_ACK_PACKED, &ProtocolHandler::handlePackedIsoAckMsg},
            {MSG_SERVER_TEXT, &ProtocolHandler::handleServerTextMsg},
            {MSG_SERVER_ADDRESS_TIME_82, &ProtocolHandler::handleServerAddressTime82Msg},
            {MSG_SERVER_ADDRESS_TIME_86, &ProtocolHandler::handleServerAddressTime86Msg},
            {MSG_AVAILABLE_GADGETS, &ProtocolHandler::handleAvailableGadgetsMsg},
            {MSG_SEND_TO_GADGET, &ProtocolHandler::handleSendToGadgetMsg},
        },
        nullptr, &ProtocolHandler::refuseShortMessage);
    return table;
}

bool ProtocolHandler::dispatches(std::uint8_t type)
{
    // This asks the same table that handleMessage uses, so its answer always agrees with what
    // dispatching does.
    return dispatchTable().takes(type);
}

void ProtocolHandler::bindRequestEvents()
{
    // In this order, as the other handlers of these ids expect.
    static const EventBinding<ProtocolHandler> kRequestEvents[] = {
        {EVT_PERFORM_USE_DEVICE, &ProtocolHandler::handlePerformUseDevice},
        {EVT_PERFORM_STOP_USING_DEVICE, &ProtocolHandler::handlePerformStopUsingDevice},
        {EVT_RENAME_SERVER, &ProtocolHandler::handleRenameServer},
        {EVT_RENAME_SERVER_BY_HOST_PORT, &ProtocolHandler::handleRenameServerByHostPort},
        {EVT_SET_DEVICE_NICKNAME, &ProtocolHandler::handleSetDeviceNickname},
        {EVT_SET_SERVER_DEVICE_EVENT, &ProtocolHandler::handleSetServerDeviceEvent},
        {EVT_PORT_POWER_CONTROL, &ProtocolHandler::handlePortPowerControl},
        {EVT_SERVER_REQUEST_54, &ProtocolHandler::handleServerRequest54},
        {EVT_SERVER_ADMIN_REQUEST, &ProtocolHandler::handleServerAdminRequest},
        {EVT_SERVER_ADMIN_REQUEST_69, &ProtocolHandler::handleServerAdminRequest69},
        {EVT_IGNORE_DEVICE, &ProtocolHandler::handleIgnoreDevice},
        {EVT_ADD_REVERSE_CLIENT, &ProtocolHandler::handleAddReverseClient},
        {EVT_REMOVE_REVERSE_CLIENT, &ProtocolHandler::handleRemoveReverseClient},
        {EVT_SERVER_REQUEST_80, &ProtocolHandler::handleServerRequest80},
        {EVT_LIST_REVERSE_CLIENTS, &ProtocolHandler::handleListReverseClients},
        {EVT_SERVER_REQUEST_78, &ProtocolHandler::handleServerRequest78},
        {EVT_SERVER_REQUEST_81, &ProtocolHandler::handleServerRequest81},
        {EVT_USE_DEVICE_WITH_PASSWORD, &ProtocolHandler::handleUseDeviceWithPassword},
        {EVT_TOGGLE_TUVORI, &ProtocolHandler::handleToggleTuvori},
        {EVT_DEVICE_STATE, &ProtocolHandler::handleDeviceState},
        {EVT_CLAIM_PORT, &ProtocolHandler::handleClaimPort},
        {EVT_RELEASE_PORT, &ProtocolHandler::handleReleasePort},
        {EVT_SERVER_REQUEST_85, &ProtocolHandler::handleServerRequest85},
        {EVT_AUTOPROBE_OFF, &ProtocolHandler::handleAutoprobeOff},
        {EVT_AUTOPROBE_ON, &ProtocolHandler::handleAutoprobeOn},
        {EVT_SERVER_REQUEST_89, &ProtocolHandler::handleServerRequest89},
        {EVT_SEND_TO_GADGET, &ProtocolHandler::handleSendToGadget},
    };
    // The binding remembers this handler, so unbindEvents can undo it from the failure path in the
    // constructor or from the destructor.
    requestEvents.bind(this, kRequestEvents);
}

void ProtocolHandler::unbindEvents()
{
    requestEvents.unbind();
}

void ProtocolHandler::queueMessage(ReceivedMessage received)
{
    // This only queues. The message is handled later by messageThreadRoutine on the worker,
    // together with the share it came with.
    queue.push(std::move(received));
}

// What a message's events carry still counts against the connection's budget until the main
// thread is done with them, and a message forwarded to the driver until its thread takes it;
// a message that posts and forwards nothing gives its share back at once.
void ProtocolHandler::messageThreadRoutine()
{
    // The share is made shared so that events and forwarded replies can hold it past this
    // iteration. reset drops only this thread's reference, so the budget comes back when the last
    // holder lets go, which is at once when nothing took it.
    while (std::optional<ReceivedMessage> received = queue.take()) {
        handledShare = std::make_shared<BudgetShare>(std::move(received->share));
        handleMessage(std::move(received->message));
        handledShare.reset();
    }
}

void ProtocolHandler::handleMessage(Message message)
{
    // A null entry means nothing to do, and the message is simply destroyed when this call
    // returns.
    if (const MessageEntry entry = dispatchTable()[message])
        (this->*entry)(std::move(message));
}

std::uint16_t ProtocolHandler::connectionId() const
{
    return connection.getId();
}

DeviceId ProtocolHandler::deviceOf(const Message& message) const
{
    // A device is named by the connection id together with the message's address. The same address
    // on two connections therefore gives two different devices.
    return {connectionId(), message.deviceAddress()};
}

bool ProtocolHandler::isMine(std::uint16_t eventConnectionId) const
{
    return eventConnectionId == connectionId();
}

bool ProtocolHandler::isMineBySerial(const wxString& serverSerial) const
{
    return sameSerial(serverSerial, connection.getServerInfo().serverSerial);
}

void ProtocolHandler::send(Message message)
{
    // This queues the message on the connection and returns, so no handler here ever waits for the
    // server.
    connection.queueMessage(std::move(message));
}

template <typename Payload>
void ProtocolHandler::postNews(int id, const Payload& payload)
{
    // handledShare is set only while handleMessage runs on the worker, so postNews belongs to the
    // message handlers. The request handlers post without a share.
    postPayloadEvent(id, payload, handledShare);
}

void ProtocolHandler::postNews(int id, const wxString& text)
{
    postTextEvent(id, text, handledShare);
}

void ProtocolHandler::postMessageBox(LogRateLimit& limit, int id, const std::function<wxString()>& text,
                                     long long style)
{
    // The text builder runs only when the limit lets the line through, so a refused line costs no
    // formatting, not even a translation.
    limit.gate(text, [&](const wxString& line) { postNews(id, MessageBoxEvent(line, style)); });
}

// --- Server messages --------------------------------------------------------------------

// Replies that arrive while no driver exists have nobody to go to. A forwarded reply weighs
// on the connection's budget until the driver thread takes it.
void ProtocolHandler::forwardToDriver(Message message)
{
    // Without a driver, the reply is dropped here and its share goes back with handledShare. The
    // driver gets the connection id so that it can tell which server sent the reply.
    if (ClientDriver* driver = clientDriverSlot.load())
        driver->driverTxPut(std::move(message), connectionId(), handledShare);
}

// Types routed as ignored come here and are freed unread when the call returns.
void ProtocolHandler::handleCallbackMsg(Message)
{
}

void ProtocolHandler::refuseShortMessage(Message message)
{
    // Short messages are logged through the connection's own limit and are not handled any
    // further.
    logShortMessage(message, connectionId(), shortMessages);
}

void ProtocolHandler::handlePackedIsoAckMsg(Message message)
{
    // convertPackedIsoAck rewrites the message in place, and only a message it converted goes on
    // to the driver. A payload that does not add up is dropped, and its length is logged.
    if (!protocol::convertPackedIsoAck(message)) {
        QN_LOG_WITHIN(malformedReplies,
                      "Packed isochronous reply of %u bytes on connection %u does not add up, dropped",
                      message.payloadLength(), connectionId());
        return;
    }
    forwardToDriver(std::move(message));
}

// A server that cannot carry USB attached SCSI would leave the host waiting on a protocol
// the device never speaks over this link; the host then takes bulk-only transport instead.
void ProtocolHandler::handleCtrlTransferAck(Message message)
{
    // The rewrite applies only to addresses that handleDeviceState recorded as
    // single-configuration mass storage, and only when the server reports no UASP support. Every
    // other acknowledgement goes on unchanged.
    if (isMassStorage(message.deviceAddress()) && !connection.getServerInfo().uaspSupported)
        protocol::rewriteUaspInterfaces(message, skippedUaspInterfaces);
    forwardToDriver(std::move(message));
}

void ProtocolHandler::handleDeviceStateMsg(Message message)
{
    // A state that cannot be parsed, or whose address is refused, posts nothing.
    std::optional<DeviceEvent> device = protocol::parseDeviceState(message);
    if (!device || !admitDeviceState(device->address, device->state))
        return;
    // The server info is copied once, so all the server fields of the event come from the same
    // snapshot.
    const ServerInfo server = connection.getServerInfo();
    device->connectionId = connectionId();
    device->serverSerial = server.serverSerial;
    device->serverName = server.serverName;
    device->serverInterfaceName = server.interfaceName;
    device->connectionUUID = server.uuid;
    postNews(EVT_DEVICE_STATE, *device);
}

// The server chooses the addresses: however many it announces, the records, the answers
// built from them and the work of the main thread stay bounded.
bool ProtocolHandler::admitDeviceState(std::uint32_t address, std::uint8_t state)
{
    // A device that is gone leaves the record and always passes, so its departure is posted even
    // for an address that was refused before.
    if (state == kDeviceGone) {
        offeredAddresses.erase(address);
        return true;
    }
    // A new address is admitted while the record has room, and a recorded one always passes. Say
    // the limit were 3 and addresses 1, 2 and 3 were recorded: a state for 2 passes, while one for
    // 4 is refused until one of the three is gone.
    if (offeredAddresses.size() < kMaxDevicesPerConnection || offeredAddresses.count(address) != 0) {
        offeredAddresses.insert(address);
        return true;
    }
    QN_LOG_WITHIN(refusedDevices,
                  "Device %u on connection %u refused: a server offers at most %zu devices to this client", address,
                  connectionId(), kMaxDevicesPerConnection);
    return false;
}

void ProtocolHandler::handleServerConfigChangedMsg(Message message)
{
    // A change that cannot be parsed posts nothing. A parsed one is posted with this connection's
    // id.
    std::optional<ServerConfigChangedEvent> changed = protocol::parseServerConfigChanged(message);
    if (!changed)
        return;
    changed->connectionId = connectionId();
    postNews(EVT_SERVER_CONFIG_CHANGED, *changed);
}

void ProtocolHandler::handleUnbindDeviceMsg(Message message)
{
    // An unreadable result drops the message. A negative result only shows a gated error box: no
    // unbind acknowledgement is posted, and nothing goes to the driver.
    const std::optional<std::int32_t> result = protocol::readResultCode(message);
    if (!result)
        return;
    if (*result < 0) {
        postMessageBox(
            unshareErrors, EVT_MESSAGE_BOX_COALESCABLE, [] { return wxString("There was an error unsharing this device"); },
            MessageBoxEvent::kErrorStyle);
        return;
    }
    // The main thread learns of the unbind before the driver gets the message.
    postNews(EVT_UNBIND_ACK, UnbindAckEvent(deviceOf(message), *result));
    forwardToDriver(std::move(message));
}

// Only a device that is bound, and that this client asked for while no other device is
// presented or about to be, goes on to the driver, which then presents it.
void ProtocolHandler::handleBindAckMsg(Message message)
{
    // A result code that cannot be read drops the acknowledgement before the use-request record
    // changes.
    const std::optional<std::int32_t> code = protocol::readResultCode(message);
    if (!code)
        return;
    // Whoever asked, the server's own next request for a device whose use failed waits.
    if (*code == 1)
        serverUseRequests.bound(message.deviceAddress());
    else
        serverUseRequests.failed(message.deviceAddress());
    // A code that bindAckResult cannot map means the device is busy. That case has already been
    // marked as a failed use above, so the server's next request for the device waits out the
    // delay.
    const std::optional<int> result = protocol::bindAckResult(*code);
    if (!result) {
        postNews(EVT_DEVICE_BUSY, QualifiedAddressPayload(deviceOf(message)));
        return;
    }
    BindAckEvent ack(deviceOf(message), *result);
    ClientDriver* driver = clientDriverSlot.load();
    if (*code != 1) {
        // The use request has its answer: a later bind of the device is none of ours.
        if (driver != nullptr)
            driver->dropUseRequest(ack.deviceId());
        postNews(EVT_BIND_ACK, ack);
        return;
    }
    // With no driver, the default BindClaim decides the case, and nothing is ever forwarded, since
    // forwardToDriver also finds no driver.
    const ClientDriver::BindClaim claim = driver != nullptr ? driver->claimPresentation(ack.deviceId())
                                                            : ClientDriver::BindClaim{};
    switch (claim.kind) {
    // The main thread hears of the bind before the driver gets the message that makes it present
    // the device.
    case ClientDriver::BindClaim::present:
        postNews(EVT_BIND_ACK, ack);
        forwardToDriver(std::move(message));
        break;
    // The stop is posted as an event rather than sent from here, so it goes the same way as a stop
    // the user asks for: through handlePerformStopUsingDevice, which drops the use request, tells
    // the driver and sends the stop to the server.
    case ClientDriver::BindClaim::release:
        // Another device was bound first: this one goes back at once, and the presented one
        // stays as it is.
        QN_LOG_WITHIN(secondBinds,
                      "Device %u on connection %u is bound while device %u on connection %u is presented; "
                      "releasing it",
                      unsigned(ack.address), unsigned(ack.connectionId), unsigned(claim.holder.address),
                      unsigned(claim.holder.connectionId));
        ack.released = true;
        postNews(EVT_BIND_ACK, ack);
        postNews(EVT_PERFORM_STOP_USING_DEVICE, QualifiedAddressPayload(ack.deviceId()));
        break;
    // An acknowledgement nobody asked for is still shown to the main thread, but it never reaches
    // the driver, so nothing is presented.
    case ClientDriver::BindClaim::unasked:
        QN_LOG_WITHIN(unaskedBinds,
                      "Bind acknowledgement for device %u on connection %u that was not asked for, ignored",
                      unsigned(ack.address), unsigned(ack.connectionId));
        postNews(EVT_BIND_ACK, ack);
        break;
    }
}

// A message left out is not even translated: each look-up reads the language table through.
void ProtocolHandler::handleServerMessage(Message message)
{
    // The transport's host and port are added to the line, so the user can see which server spoke.
    postMessageBox(
        serverMessages, EVT_MESSAGE_BOX_COALESCABLE,
        [&] {
            const Transport& transport = connection.getTransport();
            const wxString text = translate(protocol::readServerMessageText(message));
            return wxString::Format("%s (%s:%d)", text, transport.getHost(), transport.getPort());
        },
        MessageBoxEvent::kInformationStyle);
}

void ProtocolHandler::handleServerNoticeMsg(Message message)
{
    // Notices use EVT_MESSAGE_BOX, unlike server messages, which use the coalescable id. Their
    // text is not translated.
    postMessageBox(
        notices, EVT_MESSAGE_BOX, [&] { return wxString::Format("%s", protocol::readServerNoticeText(message)); },
        MessageBoxEvent::kInformationStyle);
}

void ProtocolHandler::handlePortPowerControlAckMsg(Message message)
{
    const std::optional<std::int32_t> result = protocol::readResultCode(message);
    if (!result)
        return;
    postNews(EVT_PORT_POWER_CONTROL_ACK, PortPowerControlAckPayload(deviceOf(message), *result));
}

void ProtocolHandler::handleStartServerAdminMsg(Message message)
{
    StartServerAdminPayload admin;
    // The length is taken from the bytes copied, so the two always agree.
    admin.data = protocol::payloadBytes(message);
    admin.length = static_cast<std::int32_t>(admin.data.size());
    admin.connectionId = connectionId();
    admin.serverName = connection.getServerInfo().serverName;
    postNews(EVT_START_SERVER_ADMIN, admin);
}

void ProtocolHandler::handleRemoteExecResponseMsg(Message message)
{
    RemoteExecResponse response;
    response.data = protocol::payloadBytes(message);
    response.length = static_cast<std::int32_t>(response.data.size());
    postNews(EVT_REMOTE_EXEC_RESPONSE, response);
}

void ProtocolHandler::handleListReverseClientsAckMsg(Message message)
{
    ListReverseClientsAckPayload ack;
    // The serial goes with the list, so the main thread can tell which server's reverse clients it
    // holds.
    ack.serverSerial = connection.getServerInfo().serverSerial;
    ack.list = protocol::readServerText(message);
    postNews(EVT_LIST_REVERSE_CLIENTS_ACK, ack);
}

// Each request runs the device's hooks and a use request: one whose last use failed is
// asked for again only after the retry delay.
void ProtocolHandler::handleRequestUseDeviceMsg(Message message)
{
    const DeviceId device = deviceOf(message);
    // admit is false while the address's last use failed and the retry delay has not passed;
    // handleBindAckMsg records bound and failed uses. A request held back is only logged and is
    // not kept for later.
    if (!serverUseRequests.admit(device.address)) {
        QN_LOG_WITHIN(heldUseRequests,
                      "Server asks again to use device %u on connection %u, whose last use failed; held back "
                      "until the retry delay has passed",
                      unsigned(device.address), unsigned(device.connectionId));
        return;
    }
    postNews(EVT_REQUEST_USE_DEVICE, QualifiedAddressPayload(device));
}

void ProtocolHandler::handleSendToGadgetMsg(Message message)
{
    // The server's send-to-gadget is handled exactly like its request to use the device, hold-back
    // included.
    handleRequestUseDeviceMsg(std::move(message));
}

void ProtocolHandler::handleServerTextMsg(Message message)
{
    postNews(EVT_SERVER_TEXT, protocol::readServerText(message));
}

void ProtocolHandler::handleServerAddressTime82Msg(Message message)
{
    // The 82 and 86 messages differ only in their reader and event id. Both pass through
    // postAddressTime.
    postAddressTime(EVT_SERVER_ADDRESS_TIME_82, message, protocol::readAddressTime82(message));
}

void ProtocolHandler::handleServerAddressTime86Msg(Message message)
{
    postAddressTime(EVT_SERVER_ADDRESS_TIME_86, message, protocol::readAddressTime86(message));
}

void ProtocolHandler::postAddressTime(int id, const Message& message, std::optional<std::int64_t> time)
{
    // A time that cannot be read posts nothing.
    if (!time)
        return;
    postNews(id, QuafliedAddressTimePayload(deviceOf(message), *time));
}

void ProtocolHandler::handleAvailableGadgetsMsg(Message message)
{
    // A list whose records do not fit its payload is dropped and logged under the
    // malformed-replies limit. A good list's records are moved into the event.
    std::optional<protocol::AvailableGadgets> gadgets = protocol::readAvailableGadgets(message);
    if (!gadgets) {
        QN_LOG_WITHIN(malformedReplies,
                      "Gadget list whose records do not fit its %u bytes on connection %u, dropped",
                      message.payloadLength(), connectionId());
        return;
    }
    postNews(EVT_AVAILABLE_GADGETS,
                     AvailableGadgetsPayload(deviceOf(message), gadgets->count, std::move(gadgets->records)));
}

// --- Requests of the rest of the client ---------------------------------------------------

template <typename Payload, typename IsMine>
std::optional<Payload> ProtocolHandler::requestFor(wxThreadEvent& event, bool passes, IsMine isMine)
{
    // In wx, Skip lets the event go on to further handlers. A payload that is missing or not for
    // this connection is always skipped on, so another connection's handler can take it. A
    // matching one goes on only when passes is true; otherwise processing stops with this handler.
    std::optional<Payload> payload = payloadOf<Payload>(event);
    if (!payload || !isMine(*payload)) {
        event.Skip();
        return std::nullopt;
    }
    if (passes)
        event.Skip();
    return payload;
}

template <typename Payload>
std::optional<Payload> ProtocolHandler::requestById(wxThreadEvent& event, bool passes)
{
    // Matching by serial means every connection to the same server takes the request when passes
    // is true, since each of their handlers sees the event.
    return requestFor<Payload>(event, passes, [this](const Payload& p) { return isMine(p.connectionId); });
}

template <typename Payload>
std::optional<Payload> ProtocolHandler::requestBySerial(wxThreadEvent& event, bool passes)
{
    return requestFor<Payload>(event, passes, [this](const Payload& p) { return isMineBySerial(p.serverSerial); });
}

void ProtocolHandler::sendForDevice(wxThreadEvent& event, std::uint8_t type, bool withAddress, bool passes)
{
    // With withAddress false the header carries address 0, whatever address the event held.
    if (auto device = requestById<QualifiedAddressPayload>(event, passes))
        send(protocol::buildHeaderOnly(type, withAddress ? device->address : 0));
}

void ProtocolHandler::sendTextRequest(wxThreadEvent& event, std::uint8_t type, bool passes)
{
    if (auto request = requestById<AddressConnIdStringPayload>(event, passes))
        send(protocol::buildTextWithTerminator(type, request->string));
}

void ProtocolHandler::sendOpaqueRequest(wxThreadEvent& event, std::uint8_t type)
{
    if (auto request = requestById<EncryptedRequest>(event, true))
        send(protocol::buildOpaque(type, request->data));
}

void ProtocolHandler::handlePerformUseDevice(wxThreadEvent& event)
{
    // The use request is noted with the driver before the request goes out, so the bind
    // acknowledgement that the worker may receive soon after already finds it.
    auto device = requestById<QualifiedAddressPayload>(event, true);
    if (!device)
        return;
    noteUseRequest(device->address);
    send(protocol::buildHeaderOnly(MSG_USE_DEVICE, device->address));
}

// The driver presents a bound device only when this client asked for it.
void ProtocolHandler::noteUseRequest(std::uint32_t address)
{
    if (ClientDriver* driver = clientDriverSlot.load())
        driver->noteUseRequest({connectionId(), address});
}

void ProtocolHandler::handlePerformStopUsingDevice(wxThreadEvent& event)
{
    auto device = requestById<QualifiedAddressPayload>(event, true);
    if (!device)
        return;
    // Dropping the use request first means a bind acknowledgement that arrives after the stop
    // finds no request and is not presented. The driver is told before the server.
    if (ClientDriver* driver = clientDriverSlot.load()) {
        driver->dropUseRequest(device->deviceId());
        driver->onStopUsingDevice(device->deviceId());
    }
    send(protocol::buildHeaderOnly(MSG_STOP_USING_DEVICE, device->address));
}

void ProtocolHandler::handleUseDeviceWithPassword(wxThreadEvent& event)
{
    // passes is false, so the first handler of the matching connection takes the event and it goes
    // no further.
    if (auto request = requestById<AddressConnIdStringPayload>(event, false)) {
        noteUseRequest(request->address);
        send(protocol::buildUseDeviceWithPassword(request->address, request->string));
    }
}

void ProtocolHandler::handlePortPowerControl(wxThreadEvent& event)
{
    if (auto request = requestById<PortPowerControlPayload>(event, true))
        send(protocol::buildPortPowerControl(request->address, request->on != 0));
}

void ProtocolHandler::handleSetServerDeviceEvent(wxThreadEvent& event)
{
    sendTextRequest(event, MSG_SERVER_DEVICE_EVENT, true);
}

void ProtocolHandler::handleServerRequest80(wxThreadEvent& event)
{
    sendTextRequest(event, MSG_SERVER_REQUEST_80, false);
}

void ProtocolHandler::handleServerRequest78(wxThreadEvent& event)
{
    // The request only has to be this connection's. Its string and address are not sent.
    if (requestById<AddressConnIdStringPayload>(event, false))
        send(protocol::buildHeaderOnly(MSG_SERVER_REQUEST_78));
}

void ProtocolHandler::handleServerRequest81(wxThreadEvent& event)
{
    if (auto request = requestById<AddressConnIdStringPayload>(event, false))
        send(protocol::buildHeaderOnly(MSG_SERVER_REQUEST_81, request->address));
}

void ProtocolHandler::handleServerRequest54(wxThreadEvent& event)
{
    // The event is skipped on first, so every connection's handler sees it, and the one whose id
    // is in the event's int sends.
    event.Skip();
    if (event.GetInt() == connectionId())
        send(protocol::buildHeaderOnly(MSG_SERVER_REQUEST_54));
}

void ProtocolHandler::handleServerAdminRequest(wxThreadEvent& event)
{
    sendOpaqueRequest(event, MSG_SERVER_ADMIN_REQUEST);
}

void ProtocolHandler::handleServerAdminRequest69(wxThreadEvent& event)
{
    sendOpaqueRequest(event, MSG_SERVER_ADMIN_REQUEST_69);
}

void ProtocolHandler::handleSetDeviceNickname(wxThreadEvent& event)
{
    if (auto request = requestById<SetDeviceNicknamePayload>(event, true))
        send(protocol::buildSetDeviceNickname(*request));
}

void ProtocolHandler::handleIgnoreDevice(wxThreadEvent& event)
{
    auto request = requestById<IgnoreDevicePayload>(event, true);
    if (!request)
        return;
    const ServerVersion version = connection.getServerVersion();
    // Support is decided by the version the server gave. Without it, a gated error box explains
    // why, posted without a share, since this runs outside message handling.
    if (protocol::supportsIgnoreDevice(version)) {
        send(protocol::buildIgnoreDevice(*request));
        return;
    }
    unsupportedRequests.gate(
        [&] {
            return wxString::Format("Only supported with server version 2.4.3 or later.\n\n"
                                    "This server is version %u.%u.%u",
                                    version.major, version.minor, version.revision);
        },
        [](const wxString& line) {
            postPayloadEvent(EVT_MESSAGE_BOX_COALESCABLE, MessageBoxEvent(line, MessageBoxEvent::kErrorStyle));
        });
}

void ProtocolHandler::handleClaimPort(wxThreadEvent& event)
{
    sendForDevice(event, MSG_CLAIM_PORT, true, true);
}

void ProtocolHandler::handleReleasePort(wxThreadEvent& event)
{
    sendForDevice(event, MSG_RELEASE_PORT, true, true);
}

// passes is false here and for the autoprobe pair, so one matching handler ends the event. Claim
// and release go on to the handlers after this one.
void ProtocolHandler::handleServerRequest85(wxThreadEvent& event)
{
    sendForDevice(event, MSG_SERVER_REQUEST_85, true, false);
}

// Autoprobe requests carry no address; sendForDevice puts 0 in the header.
void ProtocolHandler::handleAutoprobeOff(wxThreadEvent& event)
{
    sendForDevice(event, MSG_AUTOPROBE_OFF, false, false);
}

void ProtocolHandler::handleAutoprobeOn(wxThreadEvent& event)
{
    sendForDevice(event, MSG_AUTOPROBE_ON, false, false);
}

// Older servers do not know the request; it is still taken as handled.
void ProtocolHandler::handleServerRequest89(wxThreadEvent& event)
{
    auto device = requestById<QualifiedAddressPayload>(event, false);
    if (device && protocol::supportsServerRequest89(connection.getServerVersion()))
        send(protocol::buildHeaderOnly(MSG_SERVER_REQUEST_89, device->address));
}

void ProtocolHandler::handleSendToGadget(wxThreadEvent& event)
{
    // The event is matched on the sender's connection id, while the message tells the server the
    // target connection's id.
    auto request = requestFor<SendToGadgetPayload>(
        event, false, [this](const SendToGadgetPayload& p) { return isMine(p.myConnectionId); });
    if (request)
        send(protocol::buildSendToGadget(request->address, request->targetConnectionId));
}

void ProtocolHandler::handleRenameServer(wxThreadEvent& event)
{
    if (auto request = requestBySerial<RenameServerPayload>(event, true))
        sendRenameServer(request->serverName);
}

// A server is known by the host name of its hello, by its peer address, or, without a host
// name, by the host text it was reached at.
bool ProtocolHandler::matchesHostAndPort(const wxString& host, std::int64_t port)
{
    // Example: for a request naming host h and port 5, the transport's port must be 5. Then h
    // matches the hello's host name or the peer address, or, when the hello gave no host name, the
    // host text the connection was made to.
    Transport& transport = connection.getTransport();
    if (port != transport.getPort())
        return false;
    const wxString hostname = connection.getServerInfo().hostname;
    if (hostname.empty())
        return host == transport.getHost();
    return host == hostname || host == transport.getPeerAddress();
}

void ProtocolHandler::handleRenameServerByHostPort(wxThreadEvent& event)
{
    // The event is skipped on first, so every connection whose server matches the host and port
    // sends the rename.
    event.Skip();
    auto request = payloadOf<RenameServerByHostnamePortEvent>(event);
    if (request && matchesHostAndPort(request->hostname, request->port))
        sendRenameServer(request->newName);
}

void ProtocolHandler::sendRenameServer(const wxString& newName)
{
    send(protocol::buildRenameServer(newName));
}

void ProtocolHandler::handleAddReverseClient(wxThreadEvent& event)
{
    sendReverseClientRequest(event, true);
}

void ProtocolHandler::handleRemoveReverseClient(wxThreadEvent& event)
{
    sendReverseClientRequest(event, false);
}

void ProtocolHandler::sendReverseClientRequest(wxThreadEvent& event, bool add)
{
    // The same request sends either an add or a remove, chosen by add, to every connection whose
    // server serial matches.
    if (auto request = requestBySerial<ReversePayload>(event, true))
        send(protocol::buildReverseClientRequest(add, request->clientHost, request->clientPort));
}

void ProtocolHandler::handleListReverseClients(wxThreadEvent& event)
{
    auto request =
        requestFor<StringPayload>(event, false, [this](const StringPayload& p) { return isMineBySerial(p.string); });
    if (request)
        send(protocol::buildHeaderOnly(MSG_LIST_REVERSE_CLIENTS));
}

void ProtocolHandler::handleToggleTuvori(wxThreadEvent& event)
{
    if (auto request = requestBySerial<ToggleTuvoriPayload>(event, true))
        send(protocol::buildToggleTuvori(request->on));
}

// The handler remembers which of its server's devices are plain mass storage, for the
// rewrite of their configuration descriptors.
void ProtocolHandler::handleDeviceState(wxThreadEvent& event)
{
    // The event is skipped on first, so later handlers still see the state. Only a device with one
    // configuration whose first interface is of the mass storage class is recorded, and its gone
    // state erases it.
    event.Skip();
    auto device = payloadOf<DeviceEvent>(event);
    if (!device || !isMine(device->connectionId) || device->numConfigurations != 1 ||
        device->firstInterfaceClass != kMassStorageClass)
        return;
    // The lock is needed because this runs as an event handler, while isMassStorage is called from
    // the worker thread in handleCtrlTransferAck.
    std::lock_guard<std::mutex> guard(massStorageLock);
    if (device->state != kDeviceGone)
        massStorageAddresses.insert(device->address);
    else
        massStorageAddresses.erase(device->address);
}

bool ProtocolHandler::isMassStorage(std::uint32_t address) const
{
    std::lock_guard<std::mutex> guard(massStorageLock);
    // Any address that was never recorded, or has been erased, counts as not mass storage, so its
    // acknowledgements go on unchanged.
    return massStorageAddresses.count(address) != 0;
}
