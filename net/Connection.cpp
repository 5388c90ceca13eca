#include "net/Connection.h"

#include <cstdlib>
#include <ctime>
#include <pwd.h>
#include <unistd.h>
#include <wx/app.h>

#include "app/LocalClock.h"
#include "app/Application.h"
#include "app/ConnectionStateBits.h"
#include "app/EventPayloads.h"
#include "app/Log.h"
#include "app/Platform.h"
#include "app/ThreadEvents.h"
#include "app/ThreadStart.h"
#include "app/ThreadStartFailure.h"

namespace {

constexpr auto kConnectErrorCloseDelay = std::chrono::seconds(3);
constexpr int kDefaultPingInterval = 3;
constexpr const char* kDownloadPage = "the client download page of your server's vendor";

// Only the low 8 bits of the setting count; 0 would ping without a pause.
int effectivePingInterval(int setting)
{
    const int interval = setting & 0xff;
    return interval == 0 ? kDefaultPingInterval : interval;
}

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string loginClientName(Application& application)
{
    std::string fullName;
    std::string loginName;
    if (const passwd* user = getpwuid(getuid())) {
        fullName = user->pw_gecos ? user->pw_gecos : "";
        loginName = user->pw_name ? user->pw_name : "";
    }
    return composeClientName(application.readSetting(settings::clientId),
                             platform().isAndroid != 0, environment("SUDO_USER"), fullName, loginName);
}

std::string loginHostName()
{
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return shortHostName(name);
}

} // namespace

Connection::Connection(std::uint16_t id, const wxString& label, std::unique_ptr<Transport> transportIn,
                       Application* application, ServerProtocolFactory protocolFactory)
    : lineLimits(std::make_shared<LogLimitSet>(wxString::Format("on connection %u", unsigned(id)))),
      application(application),
      protocolFactory(std::move(protocolFactory)),
      transport(std::move(transportIn)),
      pingInterval(application->readSetting(settings::pingInterval)),
      pingTimeout(application->readSetting(settings::pingTimeout)),
      lastReceiveTime(std::chrono::steady_clock::now())
{
    link.id = id;
    link.lineLimits = lineLimits.get();
    info.serverSerial = label;
    transport->setConnection(&link);
    static const EventBinding<Connection> kEvents[] = {
        {EVT_CLOSE_CONNECTION, &Connection::handleCloseConnection},
        {EVT_SERVER_CONFIG_CHANGED, &Connection::handleServerConfigChanged},
        {EVT_SET_CONNECTION_DEBUG_LEVEL, &Connection::handleSetDebugLevel},
        {EVT_SERVER_BOUND, &Connection::handleServerBound},
    };
    events.bind(this, kEvents);
}

// The manager deletes a connection once its teardown has ended; a connection deleted
// without one (at the end of shutdown) stops its threads here.
Connection::~Connection()
{
    events.unbind();
    if (teardownThread.joinable()) {
        teardownThread.join();
        return;
    }
    if (link.state == kConnectionClosed)
        return; // torn down on the main thread
    requestClose();
    stopThreads();
}

// A thread the connection cannot have fails the connection, never the process.
bool Connection::started(int error, const char* thread)
{
    if (error == 0)
        return true;
    logThreadStartFailure(wxString::Format("connection %u %s", unsigned(link.id), thread), error);
    return false;
}

void Connection::joinThread(std::thread& thread)
{
    if (thread.joinable())
        thread.join();
}

void Connection::limitLinesWith(std::shared_ptr<LogLimitSet> limits)
{
    lineLimits = std::move(limits);
    link.lineLimits = lineLimits.get();
}

void Connection::requireHelloWithin(std::chrono::seconds limit)
{
    helloLimit = limit;
    helloDeadline = std::chrono::steady_clock::now() + limit;
}

void Connection::startConnect()
{
    if (!started(startThread(connectThread, &Connection::connectThreadRoutine, this), "connect"))
        postIntEvent(EVT_CLOSE_CONNECTION, link.id);
}

void Connection::startAcceptedSession()
{
    std::lock_guard<std::mutex> guard(stateLock);
    startSession();
}

void Connection::queueMessage(Message message)
{
    const std::size_t waiting = sendQueue.weighed();
    if (waiting + message.size() > kSendQueueLimit) {
        QN_LOG_WITHIN(lineLimit("Messages dropped for a full send queue", wxLOG_Warning),
                      "Message of type %u dropped: %zu bytes wait to be sent to the server on connection %u",
                      unsigned(message.type()), waiting, unsigned(link.id));
        return;
    }
    sendQueue.push(std::move(message));
}

ServerInfo Connection::getServerInfo() const
{
    std::lock_guard<std::mutex> guard(infoLock);
    return info;
}

ServerVersion Connection::getServerVersion() const
{
    std::lock_guard<std::mutex> guard(infoLock);
    return {info.serverMajor, info.serverMinor, info.serverRevision};
}

void Connection::setState(int state)
{
    link.state = state;
    postConnectionEvent();
}

// The teardown closes the transport before it waits for this thread, which ends the connect;
// a connect that ends once the close was asked for starts no session, so no thread is left
// on a stream that nobody will close again.
void Connection::connectThreadRoutine()
{
    std::lock_guard<std::mutex> guard(stateLock);
    setState(kConnectionConnecting);
    const wxString error = transport->connect();
    if (closeRequested)
        return;
    if (error.empty())
        startSession();
    else
        closeOnConnectError(error);
}

// Called with stateLock held. When a thread cannot be had, the ones started so far are
// ended by the teardown that the close request starts.
void Connection::startSession()
{
    connectedTime = localWallClockSeconds();
    setState(kConnectionConnected);
    const bool running = started(startThread(sendThread, &Connection::sendThreadRoutine, this), "send") &&
                         started(startThread(receiveThread, &Connection::receiveThreadRoutine, this), "receive") &&
                         started(startThread(dispatchThread, &Connection::dispatchThreadRoutine, this), "dispatch");
    if (running)
        queueLogin();
    if (!running || !started(startThread(pingThread, &Connection::serverPingThreadRoutine, this), "ping"))
        postIntEvent(EVT_CLOSE_CONNECTION, link.id);
}

void Connection::queueLogin()
{
    Message login;
    {
        std::lock_guard<std::mutex> guard(loginLock);
        login = buildClientLogin(loginClientName(*application), loginHostName());
    }
    queueMessage(std::move(login));
}

// The connection does not retry: finding the server again is the lookups' business.
void Connection::closeOnConnectError(const wxString& error)
{
    link.errorFlag = true;
    QN_LOG_MESSAGE("%s", error);
    if (!started(startThread(delayedCloseThread, &Connection::delayedCloseThreadRoutine, this), "delayed close"))
        postIntEvent(EVT_CLOSE_CONNECTION, link.id); // at once, then
}

void Connection::delayedCloseThreadRoutine()
{
    if (!closePause.waitFor(kConnectErrorCloseDelay))
        postIntEvent(EVT_CLOSE_CONNECTION, link.id);
}

void Connection::sendThreadRoutine()
{
    bool more = false;
    while (std::optional<Message> message = sendQueue.take(more)) {
        if (!transport->sendMsg(*message, more))
            break;
    }
    link.sendEnded = true;
}

// While the messages not yet handled weigh too much the thread reads nothing, so that the
// transport holds the server back.
void Connection::receiveThreadRoutine()
{
    while (!link.receiveStop && receiveBudget->waitForRoom()) {
        std::optional<Message> message = transport->readMsg();
        if (!message)
            break;
        receiveQueue.push(receiveBudget->charge(std::move(*message)));
    }
    link.receiveEnded = true;
}

void Connection::dispatchThreadRoutine()
{
    while (std::optional<ReceivedMessage> received = receiveQueue.take()) {
        {
            std::lock_guard<std::mutex> guard(lastReceiveLock);
            lastReceiveTime = std::chrono::steady_clock::now();
        }
        dispatch(std::move(*received));
    }
}

// The connection answers time requests and takes ping answers and the hello itself; every
// other message is for the protocol handler, once there is one, and dropped unread before.
// A hello too short for its fixed fields is refused.
const MessageTable<Connection::Take>& Connection::dispatchTable()
{
    static const MessageTable<Take> table({},
                                          {
                                              {MSG_SERVER_HELLO, &Connection::takeHello},
                                              {MSG_PING_ACK, &Connection::takePingAnswer},
                                              {MSG_TIME_REQUEST, &Connection::answerTimeRequest},
                                          },
                                          &Connection::passToProtocol, &Connection::refuseShortHello);
    return table;
}

void Connection::dispatch(ReceivedMessage received)
{
    const Take take = dispatchTable()[received.message];
    (this->*take)(std::move(received));
}

void Connection::passToProtocol(ReceivedMessage received)
{
    if (protocol)
        protocol->queueMessage(std::move(received));
}

// Its arrival has been noted; that is all a ping answer is for.
void Connection::takePingAnswer(ReceivedMessage)
{
}

void Connection::answerTimeRequest(ReceivedMessage)
{
    queueMessage(buildTimeAnswer(static_cast<std::uint32_t>(std::time(nullptr))));
}

// Only the first hello counts.
bool Connection::awaitsHello() const
{
    return !protocol && (link.state & kConnectionLoggedInBit) == 0;
}

void Connection::takeHello(ReceivedMessage received)
{
    if (awaitsHello())
        acceptHello(received.message);
}

// Of the connection's own types only the hello has a minimum.
void Connection::refuseShortHello(ReceivedMessage received)
{
    if (awaitsHello())
        logShortMessage(received.message, link.id, shortMessages());
}

void Connection::acceptHello(const Message& hello)
{
    std::lock_guard<std::mutex> guard(stateLock);
    bindToProtocolHandler(hello);
    setState(link.state | kConnectionLoggedInBit);
}

// Called with stateLock held.
void Connection::bindToProtocolHandler(const Message& hello)
{
    const std::uint8_t version = helloProtocolVersion(hello);
    if (version != kServerProtocolVersion) {
        QN_LOG_WITHIN(refusedHellos(),
                      "Protocol version %d is not handled. You need to upgrade your client AND server. "
                      "Please visit %s to download",
                      version, kDownloadPage);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(infoLock);
        readServerHello(hello, info);
    }
    // The main thread answers the bound event; the wait ends early when a close comes first.
    std::unique_lock<std::mutex> guard(bindLock);
    if (closeRequested)
        return;
    postIntEvent(EVT_SERVER_BOUND, link.id);
    handlerReady.wait(guard, [this] { return serverBoundAnswered || closeRequested; });
}

// Builds the protocol handler of this connection; a connection that is closing gets none.
void Connection::handleServerBound(wxThreadEvent& event)
{
    if (event.GetInt() != link.id) {
        event.Skip();
        return;
    }
    {
        std::lock_guard<std::mutex> guard(bindLock);
        if (!closeRequested && protocolFactory)
            protocol = protocolFactory(*this);
        serverBoundAnswered = true;
    }
    handlerReady.notify_all();
}

void Connection::serverPingThreadRoutine()
{
    const auto interval = std::chrono::seconds(effectivePingInterval(pingInterval));
    while (!pingPauses.isStopped()) {
        queueMessage(buildPing());
        if (pingPause(std::chrono::steady_clock::now() + interval))
            return;
        if (pingTimedOut()) {
            QN_LOG_WITHIN(lineLimit("Ping time-outs", wxLOG_Message),
                          "Server ping timeout, shutting down connection %u...", link.id);
            postIntEvent(EVT_CLOSE_CONNECTION, link.id);
            return;
        }
    }
}

// Sleeps until `wake`; true when the ping thread is to end: on a stop, or at a hello deadline
// that the server missed, which closes the connection.
bool Connection::pingPause(std::chrono::steady_clock::time_point wake)
{
    const auto loggedIn = [this] { return (link.state & kConnectionLoggedInBit) != 0; };
    if (helloDeadline && *helloDeadline < wake && !loggedIn()) {
        if (pingPauses.waitUntil(*helloDeadline))
            return true;
        if (!loggedIn()) {
            QN_LOG_WITHIN(lineLimit("Hello time-outs", wxLOG_Message),
                          "Server %s sent no hello within %lld seconds, shutting down connection %u...",
                          transport->getHost(), static_cast<long long>(helloLimit.count()), link.id);
            postIntEvent(EVT_CLOSE_CONNECTION, link.id);
            return true;
        }
    }
    return pingPauses.waitUntil(wake);
}

// A server that the connection holds back has sent more than it was read; it is not silent.
bool Connection::pingTimedOut()
{
    if (receiveBudget->full())
        return false;
    std::lock_guard<std::mutex> guard(lastReceiveLock);
    const auto silent = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - lastReceiveTime);
    return silent.count() >= pingTimeout;
}

void Connection::handleCloseConnection(wxThreadEvent& event)
{
    event.Skip();
    if ((event.GetInt() != -1 && event.GetInt() != link.id) || closeRequested)
        return;
    requestClose();
    // The dispatch thread only reads the pointer once the bound event has been answered,
    // which happened on this thread.
    if (protocol)
        protocol->unbindEvents();
    // Without a thread of its own the teardown runs here: the connection must go all the
    // same, and each of its threads ends once the teardown has closed the transport and
    // the queues.
    if (!started(startThread(teardownThread, &Connection::teardownThreadRoutine, this), "teardown"))
        teardownThreadRoutine();
}

// Releases a dispatch thread waiting for the protocol handler and the sleeping threads.
void Connection::requestClose()
{
    closeRequested = true;
    {
        std::lock_guard<std::mutex> guard(bindLock);
        handlerReady.notify_all();
    }
    closePause.stop();
}

// Runs once per connection. It takes stateLock only to set the closed state: a connect under
// way holds the lock until the transport's close has ended it, and a dispatch thread binding
// a hello must never be left waiting for it.
void Connection::teardownThreadRoutine()
{
    stopThreads();
    std::lock_guard<std::mutex> guard(stateLock);
    setState(kConnectionClosed);
}

// Ends the threads in order: whatever feeds the next one stops first. Closing the transport
// first also ends a connect under way at once.
void Connection::stopThreads()
{
    transport->close();
    joinThread(connectThread);
    link.receiveStop = true;
    receiveBudget->close();
    joinThread(receiveThread);
    receiveQueue.close();
    joinThread(dispatchThread);
    pingPauses.stop();
    joinThread(pingThread);
    sendQueue.close();
    joinThread(sendThread);
    protocol.reset();
    joinThread(delayedCloseThread);
    transport->freeSSL();
}

void Connection::postConnectionEvent()
{
    ConnectionEvent event(getServerInfo());
    event.connectedTime = connectedTime;
    event.state = link.state;
    event.error = link.errorFlag;
    event.connectionId = link.id;
    event.host = transport->getHost();
    event.port = transport->getPort();
    event.configuredEntry = configuredEntry;
    event.secure = transport->isTls();
    event.transportId = transport->getTransportId();
    postPayloadEvent(EVT_CONNECTION_STATE, event);
}

void Connection::handleServerConfigChanged(wxThreadEvent& event)
{
    event.Skip();
    auto changed = payloadOf<ServerConfigChangedEvent>(event);
    if (!changed || changed->connectionId != link.id)
        return;
    {
        std::lock_guard<std::mutex> guard(infoLock);
        info.serverName = changed->serverName;
        static_cast<TuvoriAccess&>(info) = *changed;
    }
    postConnectionEvent();
}

void Connection::handleSetDebugLevel(wxThreadEvent& event)
{
    if (auto level = payloadOf<SetDebugLevelPayload>(event))
        queueMessage(buildSetDebugLevel(level->on, level->tag.utf8_string()));
}
