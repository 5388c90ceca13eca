#pragma once
// The client's end of the message protocol above the connection level, one per logged-in
// connection. Every server message is handled on the handler's own worker thread through a
// table indexed by the message type: it becomes a thread event for the main thread, or goes
// to the client driver's queue, or is dropped. The handler also turns the requests of the
// rest of the client (thread events on the main thread) into messages for its server; of
// the handlers of all connections, each takes only the events meant for its own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_set>
#include <wx/event.h>

#include "app/DeviceId.h"
#include "app/LogRateLimit.h"
#include "app/ThreadEvents.h"
#include "app/WaitQueue.h"
#include "net/MessageTable.h"
#include "net/ServerProtocol.h"
#include "qngadget/ClientDriver.h"
#include "qngadget/ServerUseRequests.h"

class Connection;

class ProtocolHandler : public wxObject, public ServerProtocol {
public:
    // How long the server's own requests to use a device whose use failed are held back
    // (read on the worker thread); none: the default.
    using RetryDelay = std::function<std::chrono::seconds()>;

    // Binds the request events, queues the client's ready message and starts the worker;
    // main thread. A worker that cannot start (logged) closes the connection.
    ProtocolHandler(Connection& connection, ClientDriverSlot& clientDriverSlot, RetryDelay retryDelay = {});
    // Handles what was queued before, then ends the worker.
    ~ProtocolHandler() override;

    // The builder for a connection manager; the slot outlives every connection.
    static ServerProtocolFactory factory(ClientDriverSlot& clientDriverSlot, RetryDelay retryDelay = {});

    // ServerProtocol
    void queueMessage(ReceivedMessage received) override;
    void unbindEvents() override;

    // Handles one message as the worker does; the worker thread, or a test that runs no
    // worker of its own. A message shorter than its type's minimum is dropped first.
    void handleMessage(Message message);

    // Whether the server messages of a type have an entry; every other type is freed.
    static bool dispatches(std::uint8_t type);

private:
    using MessageEntry = void (ProtocolHandler::*)(Message);
    using DispatchTable = MessageTable<MessageEntry>;

    static const DispatchTable& dispatchTable();
    void bindRequestEvents();
    void messageThreadRoutine();

    // The connection's facts that the entries read.
    std::uint16_t connectionId() const;
    // The device that a received message is about: its address on this connection.
    DeviceId deviceOf(const Message& message) const;
    bool isMine(std::uint16_t eventConnectionId) const;
    bool isMineBySerial(const wxString& serverSerial) const;
    void send(Message message);

    // Server messages.
    void forwardToDriver(Message message);
    void handleCallbackMsg(Message message);
    void refuseShortMessage(Message message);
    void handlePackedIsoAckMsg(Message message);
    void handleCtrlTransferAck(Message message);
    void handleDeviceStateMsg(Message message);
    void handleServerConfigChangedMsg(Message message);
    void handleUnbindDeviceMsg(Message message);
    void handleServerMessage(Message message);
    void handleBindAckMsg(Message message);
    void handleServerNoticeMsg(Message message);
    void handlePortPowerControlAckMsg(Message message);
    void handleStartServerAdminMsg(Message message);
    void handleRemoteExecResponseMsg(Message message);
    void handleListReverseClientsAckMsg(Message message);
    void handleRequestUseDeviceMsg(Message message);
    void handleServerTextMsg(Message message);
    void handleServerAddressTime82Msg(Message message);
    void handleServerAddressTime86Msg(Message message);
    void handleAvailableGadgetsMsg(Message message);
    void handleSendToGadgetMsg(Message message);

    // Requests of the rest of the client.
    void handlePortPowerControl(wxThreadEvent& event);
    void handleSetServerDeviceEvent(wxThreadEvent& event);
    void handleDeviceState(wxThreadEvent& event);
    void handlePerformUseDevice(wxThreadEvent& event);
    void handlePerformStopUsingDevice(wxThreadEvent& event);
    void handleRenameServer(wxThreadEvent& event);
    void handleSetDeviceNickname(wxThreadEvent& event);
    void handleServerRequest54(wxThreadEvent& event);
    void handleServerAdminRequest(wxThreadEvent& event);
    void handleServerAdminRequest69(wxThreadEvent& event);
    void handleIgnoreDevice(wxThreadEvent& event);
    void handleAddReverseClient(wxThreadEvent& event);
    void handleRemoveReverseClient(wxThreadEvent& event);
    void handleListReverseClients(wxThreadEvent& event);
    void handleUseDeviceWithPassword(wxThreadEvent& event);
    void handleRenameServerByHostPort(wxThreadEvent& event);
    void handleToggleTuvori(wxThreadEvent& event);
    void handleServerRequest78(wxThreadEvent& event);
    void handleServerRequest80(wxThreadEvent& event);
    void handleServerRequest81(wxThreadEvent& event);
    void handleClaimPort(wxThreadEvent& event);
    void handleReleasePort(wxThreadEvent& event);
    void handleServerRequest85(wxThreadEvent& event);
    void handleAutoprobeOff(wxThreadEvent& event);
    void handleAutoprobeOn(wxThreadEvent& event);
    void handleServerRequest89(wxThreadEvent& event);
    void handleSendToGadget(wxThreadEvent& event);

    // The payload of a request when it is meant for this connection (by its connection id,
    // or by its server serial); otherwise the event goes on to the next handler. A request
    // that `passes` goes on after this handler as well.
    template <typename Payload, typename IsMine>
    std::optional<Payload> requestFor(wxThreadEvent& event, bool passes, IsMine isMine);
    template <typename Payload>
    std::optional<Payload> requestById(wxThreadEvent& event, bool passes);
    template <typename Payload>
    std::optional<Payload> requestBySerial(wxThreadEvent& event, bool passes);

    // Requests for one device that carry nothing but the device, sent header only.
    void sendForDevice(wxThreadEvent& event, std::uint8_t type, bool withAddress, bool passes);
    void noteUseRequest(std::uint32_t address);
    void sendTextRequest(wxThreadEvent& event, std::uint8_t type, bool passes);
    void sendOpaqueRequest(wxThreadEvent& event, std::uint8_t type);
    void sendReverseClientRequest(wxThreadEvent& event, bool add);
    void sendRenameServer(const wxString& newName);
    bool matchesHostAndPort(const wxString& host, std::int64_t port);
    bool isMassStorage(std::uint32_t address) const;
    // Whether a device state of the server may go on to the rest of the client: one that
    // offers a new address is refused while the server offers the most devices a connection
    // keeps. Follows the server's offers; the worker thread only.
    bool admitDeviceState(std::uint32_t address, std::uint8_t state);
    // Events for the main thread about the message being handled; the worker thread only.
    template <typename Payload>
    void postNews(int id, const Payload& payload);
    void postNews(int id, const wxString& text);
    // A message box within its kind's limit, followed by the count of those left out. Its
    // text is made only for a box that is shown: a server's text is converted on the way.
    void postMessageBox(LogRateLimit& limit, int id, const std::function<wxString()>& text, long long style);
    void postAddressTime(int id, const Message& message, std::optional<std::int64_t> time);

    Connection& connection;
    ClientDriverSlot& clientDriverSlot;
    BoundEventTable<ProtocolHandler> requestEvents;

    WaitQueue<ReceivedMessage> queue; // closed by the destructor, which ends the worker
    // The share of the message the worker is handling, held by the events it posts and by
    // the driver queue's entry when it forwards the message.
    EventHold handledShare;

    ServerUseRequests serverUseRequests; // the worker's

    mutable std::mutex massStorageLock;
    std::set<std::uint32_t> massStorageAddresses;

    std::unordered_set<std::uint32_t> offeredAddresses; // the worker thread only

    // What the server's messages make the client log or show, each kind at most once a
    // second: the connection's limits, which a server that announced itself shares with the
    // other connections of its source; what was left out is counted when they end.
    LogRateLimit& shortMessages;
    LogRateLimit& malformedReplies;
    LogRateLimit& skippedUaspInterfaces;
    LogRateLimit& notices;
    LogRateLimit& serverMessages;
    LogRateLimit& unshareErrors;
    LogRateLimit& unaskedBinds;
    LogRateLimit& secondBinds;
    LogRateLimit& heldUseRequests;
    LogRateLimit& refusedDevices;
    LogRateLimit& unsupportedRequests; // main thread

    std::thread worker;
};
