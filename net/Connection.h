#pragma once
// The client's link to one USB server over one transport: connects it when needed, logs in,
// keeps it alive with pings, answers the server's time requests, accepts the server's hello,
// and tears itself down in a fixed order. Every change of state is announced with the
// connection-state event. The connection manager creates connections, gives them their ids
// and deletes them once they report the closed state.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <wx/event.h>

#include "app/LogRateLimit.h"
#include "app/StoppableWait.h"
#include "app/ThreadEvents.h"
#include "app/WaitQueue.h"
#include "net/ConnectionLink.h"
#include "net/ConnectionMessages.h"
#include "net/MessageTable.h"
#include "net/ReceiveBudget.h"
#include "net/ServerProtocol.h"
#include "net/SourceLogLimits.h"
#include "net/Transport.h"

class Application;

// The most that the messages waiting in one connection's send queue weigh. What the client
// sends waits for the server's answers or credits, so it stays far below this, but for the
// isochronous OUT stream, which is dropped above a fraction of it (ActiveEndpoint.h).
inline constexpr std::size_t kSendQueueLimit = 1024 * 1024;

// A message weighs its bytes.
struct MessageWeight {
    std::size_t operator()(const Message& message) const noexcept { return message.size(); }
};

class Connection : public wxEvtHandler {
public:
    // Takes the transport over and binds the connection's handlers on the global event
    // handler. `label` is what the lookup service called the server; `protocolFactory`
    // builds the handling of the server's messages once it has logged in.
    Connection(std::uint16_t id, const wxString& label, std::unique_ptr<Transport> transport,
               Application* application, ServerProtocolFactory protocolFactory);
    ~Connection() override;

    // Closes the connection when the server has not sent its hello within `limit` from now,
    // so that a server that announced itself and never logs in cannot keep its place. Called
    // before the connect or the session starts.
    void requireHelloWithin(std::chrono::seconds limit);
    // Names the configured entry that this connection dials, for its connection events.
    // Called before the connect or the session starts.
    void dialledFor(const wxString& entry) { configuredEntry = entry; }
    // Limits the lines that the server's input brings about with `limits`, shared with other
    // connections of the same source (SourceLogLimits.h), instead of limits of its own.
    // Called before the connect or the session starts.
    void limitLinesWith(std::shared_ptr<LogLimitSet> limits);
    // The rate limit of one kind of those lines; any thread, for as long as the connection
    // lives (its protocol handling included).
    LogRateLimit& lineLimit(const char* kind, wxLogLevel level) { return lineLimits->limit(kind, level); }
    // Messages too short for their type, of the connection's own and its protocol's types.
    LogRateLimit& shortMessages() { return lineLimit("Messages too short for their type", wxLOG_Warning); }
    // Connects the transport on the connect thread and, on success, starts the session.
    void startConnect();
    // Starts the session of a transport that is already connected (an accepted socket).
    void startAcceptedSession();
    // Queues a message for the send thread; any thread. Once the teardown has ended the
    // send thread, the message is dropped, and so is one that would make the messages
    // waiting weigh more than kSendQueueLimit (a server that has stopped reading).
    void queueMessage(Message message);
    // The bytes of the messages waiting to be sent.
    std::size_t waitingToSend() const { return sendQueue.weighed(); }

    std::uint16_t getId() const { return link.id; }
    int getState() const { return link.state.load(); }
    Transport& getTransport() { return *transport; }
    // A copy of what the server said about itself.
    ServerInfo getServerInfo() const;
    ServerVersion getServerVersion() const;

private:
    void connectThreadRoutine();
    void startSession();
    void queueLogin();
    void closeOnConnectError(const wxString& error);
    void delayedCloseThreadRoutine();
    void sendThreadRoutine();
    void receiveThreadRoutine();
    void dispatchThreadRoutine();
    using Take = void (Connection::*)(ReceivedMessage received);
    static const MessageTable<Take>& dispatchTable();
    void dispatch(ReceivedMessage received);
    void passToProtocol(ReceivedMessage received);
    void takePingAnswer(ReceivedMessage received);
    void answerTimeRequest(ReceivedMessage received);
    bool awaitsHello() const;
    // Until its hello is taken a server may send it again and again; a hello refused for its
    // version is logged at most once a second, one too short for its type with the
    // connection's other short messages.
    LogRateLimit& refusedHellos() { return lineLimit("Hellos refused", wxLOG_Error); }
    void takeHello(ReceivedMessage received);
    void refuseShortHello(ReceivedMessage received);
    void acceptHello(const Message& hello);
    void bindToProtocolHandler(const Message& hello);
    void serverPingThreadRoutine();
    bool pingPause(std::chrono::steady_clock::time_point wake);
    bool pingTimedOut();
    void requestClose();
    void teardownThreadRoutine();
    void stopThreads();
    void postConnectionEvent();
    void setState(int state);

    void handleCloseConnection(wxThreadEvent& event);
    void handleServerConfigChanged(wxThreadEvent& event);
    void handleSetDebugLevel(wxThreadEvent& event);
    void handleServerBound(wxThreadEvent& event);

    static void joinThread(std::thread& thread);
    // True when `error` (of startThread) is 0; else logs the failed start of `thread`.
    bool started(int error, const char* thread);

    // Destroyed last: the protocol handling and the transport use its limits to the end.
    std::shared_ptr<LogLimitSet> lineLimits;
    ConnectionLink link;
    Application* application;
    ServerProtocolFactory protocolFactory;
    std::unique_ptr<Transport> transport;
    // Set by the main thread under bindLock; read by the dispatch thread once it is set.
    std::unique_ptr<ServerProtocol> protocol;

    mutable std::mutex infoLock; // guards `info`; taken after stateLock, never while waiting
    ServerInfo info;
    int pingInterval;
    int pingTimeout;
    // Set before any thread starts; the ping thread watches it.
    std::chrono::seconds helloLimit{0};
    std::optional<std::chrono::steady_clock::time_point> helloDeadline;
    std::int64_t connectedTime = 0;
    // Set before any thread starts; "" for a server that announced itself.
    wxString configuredEntry;

    // Set once a close is asked for; the receive and dispatch paths look at it.
    std::atomic<bool> closeRequested{false};

    std::mutex stateLock;
    // Each closed by the teardown, which ends the thread that takes from it.
    WaitQueue<Message, MessageWeight> sendQueue;
    WaitQueue<ReceivedMessage> receiveQueue;
    // Counts what the server sent until the client is done with it; closed by the teardown,
    // which ends the receive thread's wait for room.
    const std::shared_ptr<ReceiveBudget> receiveBudget = ReceiveBudget::create();
    std::mutex bindLock;
    std::condition_variable handlerReady;
    bool serverBoundAnswered = false; // the main thread has handled the bound event
    std::mutex lastReceiveLock;
    std::chrono::steady_clock::time_point lastReceiveTime;
    std::mutex loginLock;
    // Each taken alone. The close request ends the delayed close's pause; the teardown ends
    // the ping thread's.
    StoppableWait closePause;
    StoppableWait pingPauses;

    std::thread connectThread;
    std::thread sendThread;
    std::thread receiveThread;
    std::thread dispatchThread;
    std::thread pingThread;
    std::thread delayedCloseThread;
    std::thread teardownThread;

    BoundEventTable<Connection> events;
};
