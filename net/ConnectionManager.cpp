#include "net/ConnectionManager.h"

#include <wx/app.h>

#include "app/Application.h"
#include "app/ConnectionStateBits.h"
#include "app/EventPayloads.h"
#include "app/Log.h"
#include "app/SerializablePayloads.h"
#include "app/ThreadEvents.h"
#include "app/ThreadStart.h"
#include "app/ThreadStartFailure.h"
#include "net/AnnouncedPlaces.h"
#include "net/Connection.h"
#include "net/LiteLookupService.h"
#include "net/ManualLookupService.h"
#include "net/PeerSource.h"
#include "net/ReverseLookupService.h"
#include "net/TuvoriLookupService.h"
#include "net/Transport.h"

namespace {

// Servers that announced themselves (multicast DNS answers, sockets that dialled in), logged
// in or not: beyond this many at once, or this many from one source, further announcements
// are refused, so that a flood of them cannot make the client open connections and threads
// without bound, nor one source keep the others out.
constexpr AnnouncedLimits kAnnouncedLimits{64, 16};
// An announced server that has not sent its hello by then is closed, so that a peer that
// answers pings and never logs in cannot keep one of those places.
constexpr auto kAnnouncedHelloTime = std::chrono::seconds(20);

void postLookupControl(std::int32_t state)
{
    LookupStateControlEvent control;
    control.state = state;
    postPayloadEvent(EVT_LOOKUP_STATE_CONTROL, control);
}

} // namespace

ConnectionManager::ConnectionManager(Application* application, ServerProtocolFactory protocolFactory)
    : application(application), protocolFactory(std::move(protocolFactory))
{
    const wxString caFile = application->readSetting(settings::sslCaFile);
    if (!caFile.empty())
        QN_LOG_MESSAGE("Using SSL CA File %s", caFile);
    bindHandlers(true);
    createLookupServices();
    if (const int error = startThread(autoRefreshThread, &ConnectionManager::autoRefreshThreadRoutine, this))
        logThreadStartFailure("auto-refresh", error);
}

// The shutdown thread stops the auto-refresh itself: it ends first, so that no two threads
// ever join the auto-refresh thread at once.
ConnectionManager::~ConnectionManager()
{
    if (shutdownThread.joinable())
        shutdownThread.join();
    stopAutoRefresh();
    bindHandlers(false);
    for (auto& service : lookupServices)
        service->unbindEvents();
}

// The settings events switch multicast DNS and the listeners later by name.
void ConnectionManager::createLookupServices()
{
    lookupServices.push_back(
        std::make_unique<LiteLookupService>(application, lookupName::bonjour, "Bonjour", "_qnusb._tcp"));
    lookupServices.push_back(
        std::make_unique<LiteLookupService>(application, lookupName::bonjourSsl, "Bonjour SSL", "_ssl_qnusb._tcp"));
    lookupServices.push_back(std::make_unique<ManualLookupService>(application));
    startListenerWhen(settings::reverseLookup, std::make_unique<ReverseLookupService>(application));
    startListenerWhen(settings::sslReverseLookup, std::make_unique<SSLReverseLookupService>(application));
    lookupServices.push_back(std::make_unique<TuvoriLookupService>(
        application, [this](const RendezvousId& id) { return hasRelayConnection(id); }));
}

void ConnectionManager::startListenerWhen(const settings::BoolSetting& setting, std::unique_ptr<LookupService> service)
{
    if (application->readSetting(setting))
        service->start();
    lookupServices.push_back(std::move(service));
}

void ConnectionManager::bindHandlers(bool bind)
{
    static const EventBinding<ConnectionManager> bindings[] = {
        {EVT_LOOKUP_SERVER_FOUND, &ConnectionManager::handleServerFound},
        {EVT_MANUAL_HUB_REMOVE, &ConnectionManager::handleManualHubRemove},
        {EVT_CONNECTION_STATE, &ConnectionManager::handleConnectionState},
        {EVT_SHUTDOWN_LOOKUPS, &ConnectionManager::handleShutdownLookups},
        {EVT_AUTO_REFRESH_LOOKUP, &ConnectionManager::handleAutoRefresh},
        {EVT_DISCONNECT_ALL, &ConnectionManager::handleDisconnectAll},
        {EVT_CONNECTION_MANAGER_STOPPED, &ConnectionManager::handleManagerStopped},
        {EVT_SUSPEND_SERVER_CONNECTIONS, &ConnectionManager::handleSuspendConnections},
        {EVT_RESUME_SERVER_CONNECTIONS, &ConnectionManager::handleResumeConnections},
    };
    if (bind)
        events.bind(this, bindings);
    else
        events.unbind();
}

wxString ConnectionManager::getConnectionAddress(std::uint16_t id)
{
    std::lock_guard<std::mutex> guard(mapLock);
    auto found = connections.find(id);
    return found == connections.end() ? wxString() : found->second->getTransport().getPeerAddress();
}

wxString ConnectionManager::getServerSerial(std::uint16_t id)
{
    std::lock_guard<std::mutex> guard(mapLock);
    auto found = connections.find(id);
    return found == connections.end() ? wxString() : found->second->getServerInfo().serverSerial;
}

wxString ConnectionManager::getPeerCertificateInfo(std::uint16_t id)
{
    std::lock_guard<std::mutex> guard(mapLock);
    auto found = connections.find(id);
    return found == connections.end() ? wxString() : found->second->getTransport().getPeerCertificateInfo();
}

// Called with mapLock held. A configured entry (a server or rendezvous address of the list)
// has a connection only when one was made for that entry: no server that names itself after
// it in its hello, nor one that dialled in, keeps it from being dialled. A server that
// announced itself has one when a connection goes to the same host and port, or its server
// has the serial (before its hello, the label) it is announced with; an empty label names
// nothing.
bool ConnectionManager::isDuplicate(const wxString& label, const Transport& transport, bool announced) const
{
    const auto sameAddress = [&transport](Connection& connection) {
        const Transport& existing = connection.getTransport();
        return existing.getPort() == transport.getPort() && existing.getHost() == transport.getHost();
    };
    if (!announced) {
        for (const auto& [id, entry] : configuredEntries) {
            if ((!label.empty() && label == entry) || sameAddress(*connections.at(id)))
                return true;
        }
        return false;
    }
    for (const auto& [id, connection] : connections) {
        if ((!label.empty() && label == connection->getServerInfo().serverSerial) || sameAddress(*connection))
            return true;
    }
    return false;
}

bool ConnectionManager::hasRelayConnection(const RendezvousId& tuvoriId) const
{
    std::lock_guard<std::mutex> guard(mapLock);
    for (const auto& [id, connection] : connections) {
        const ServerInfo info = connection->getServerInfo();
        if (info.tuvoriEnabled && info.tuvoriAvailable && info.tuvoriId == tuvoriId)
            return true;
    }
    return false;
}

// The connection's send lock is taken inside mapLock, so that the connection cannot be
// deleted while the message is queued.
bool ConnectionManager::queueOnConnection(std::uint16_t id, Message message)
{
    std::lock_guard<std::mutex> guard(mapLock);
    auto found = connections.find(id);
    if (found == connections.end())
        return false;
    found->second->queueMessage(std::move(message));
    return true;
}

std::size_t ConnectionManager::waitingToSend(std::uint16_t id) const
{
    std::lock_guard<std::mutex> guard(mapLock);
    const auto found = connections.find(id);
    return found == connections.end() ? 0 : found->second->waitingToSend();
}

std::size_t ConnectionManager::connectionCount() const
{
    std::lock_guard<std::mutex> guard(mapLock);
    return connections.size();
}

std::optional<ServerVersion> ConnectionManager::getServerVersion(std::uint16_t id)
{
    std::lock_guard<std::mutex> guard(mapLock);
    auto found = connections.find(id);
    if (found == connections.end())
        return std::nullopt;
    return found->second->getServerVersion();
}

// Called with mapLock held. Refusing closes the transport, with a line at most once a second.
bool ConnectionManager::admitsAnnounced(const Transport& transport, const std::string& source)
{
    std::vector<std::string> held;
    held.reserve(announcedSources.size());
    for (const auto& [id, heldSource] : announcedSources)
        held.push_back(heldSource);
    const AnnouncedAdmission admission = admitAnnounced(held, source, kAnnouncedLimits);
    if (admission == AnnouncedAdmission::admitted)
        return true;
    if (admission == AnnouncedAdmission::allTaken)
        QN_LOG_WITHIN(announcedRefusals,
                      "Announced server %s refused: %zu announced connections are open already", transport.getHost(),
                      kAnnouncedLimits.connections);
    else
        QN_LOG_WITHIN(announcedRefusals,
                      "Announced server %s refused: its source %s holds %zu announced connections already",
                      transport.getHost(), wxString::FromUTF8(source), kAnnouncedLimits.perSource);
    return false;
}

void ConnectionManager::handleServerFound(wxThreadEvent& event)
{
    auto found = payloadOf<LookupStateChangePayload>(event);
    if (!found)
        return;
    std::unique_ptr<Transport> transport = found->transport ? std::move(*found->transport) : nullptr;
    // After the lookups were told to stop nothing new may hold up the end of shutdown. An
    // announcement that arrives once these handlers are unbound is deleted with its event.
    if (!transport || suspended || shuttingDown)
        return;

    const bool announced = found->service && found->service->findsAnnouncedServers();
    std::lock_guard<std::mutex> guard(mapLock);
    if (isDuplicate(found->name, *transport, announced))
        return;
    const std::string source = announced ? peerSourceKeyOfHost(transport->getHost().utf8_string()) : "";
    if (announced && !admitsAnnounced(*transport, source))
        return;
    const std::uint16_t id = chooseConnectionId(connections, nextConnectionId);
    const bool needsConnect = transport->needsConnect();
    auto connection = std::make_unique<Connection>(id, found->name, std::move(transport), application,
                                                   protocolFactory);
    // The other services dial the entries of "/Settings/ManualHubs", each labelled with its
    // entry.
    if (announced) {
        connection->requireHelloWithin(kAnnouncedHelloTime);
        connection->limitLinesWith(sourceLineLimits.take(source));
    } else if (found->service) {
        connection->dialledFor(found->name);
    }
    if (needsConnect)
        connection->startConnect();
    else
        connection->startAcceptedSession();
    connections[id] = std::move(connection);
    if (announced)
        announcedSources.emplace(id, source);
    else
        configuredEntries.emplace(id, found->name);
    nextConnectionId = static_cast<std::uint16_t>(id + 1);
}

void ConnectionManager::handleConnectionState(wxThreadEvent& event)
{
    event.Skip();
    auto state = payloadOf<ConnectionEvent>(event);
    if (!state || state->state != kConnectionClosed)
        return;
    std::unique_ptr<Connection> closed;
    bool lastOne = false;
    {
        std::lock_guard<std::mutex> guard(mapLock);
        auto found = connections.find(state->connectionId);
        if (found == connections.end())
            return;
        closed = std::move(found->second);
        connections.erase(found);
        announcedSources.erase(state->connectionId);
        configuredEntries.erase(state->connectionId);
        lastOne = connections.empty();
    }
    closed.reset(); // outside mapLock: the destructor joins the connection's last thread
    sourceLineLimits.sweep();
    if (lastOne)
        allClosed.wake();
    if (lastOne && stoppedWhenEmpty)
        postEvent(EVT_CONNECTION_MANAGER_STOPPED);
}

void ConnectionManager::handleManualHubRemove(wxThreadEvent& event)
{
    event.Skip();
    auto server = payloadOf<HostPortPayload>(event);
    if (!server)
        return;
    std::lock_guard<std::mutex> guard(mapLock);
    for (const auto& [id, connection] : connections) {
        const Transport& transport = connection->getTransport();
        if (transport.getPort() == server->port && transport.getHost() == server->host) {
            postIntEvent(EVT_CLOSE_CONNECTION, id);
            return;
        }
    }
}

void ConnectionManager::handleDisconnectAll(wxThreadEvent&)
{
    postIntEvent(EVT_CLOSE_CONNECTION, -1);
}

void ConnectionManager::handleAutoRefresh(wxThreadEvent&)
{
    sourceLineLimits.sweep();
    postLookupControl(LookupStateControlEvent::kRefresh);
}

void ConnectionManager::handleSuspendConnections(wxThreadEvent& event)
{
    event.Skip();
    suspended = true;
}

void ConnectionManager::handleResumeConnections(wxThreadEvent& event)
{
    event.Skip();
    suspended = false;
}

void ConnectionManager::autoRefreshThreadRoutine()
{
    long period = application->readSetting(settings::autoRefreshLookupPeriod);
    if (period < 1)
        period = settings::autoRefreshLookupPeriod.defaultValue;
    while (!refreshSleep.waitFor(std::chrono::seconds(period)))
        postEvent(EVT_AUTO_REFRESH_LOOKUP);
}

void ConnectionManager::stopAutoRefresh()
{
    refreshSleep.stop();
    if (autoRefreshThread.joinable())
        autoRefreshThread.join();
}

void ConnectionManager::handleShutdownLookups(wxThreadEvent&)
{
    if (shuttingDown)
        return;
    shuttingDown = true;
    if (const int error = startThread(shutdownThread, &ConnectionManager::shutdownThreadRoutine, this)) {
        logThreadStartFailure("shutdown", error);
        QN_LOG_ERROR("The connections are closed without the shutdown thread");
        shutDownWithoutThread();
    }
}

// The steps of the shutdown thread on the main thread, which cannot wait: the last closed
// connection, or an empty map now, ends the shutdown (see handleConnectionState).
void ConnectionManager::shutDownWithoutThread()
{
    stopAutoRefresh();
    postLookupControl(LookupStateControlEvent::kStop);
    postIntEvent(EVT_CLOSE_CONNECTION, -1);
    stoppedWhenEmpty = true;
    if (connectionCount() == 0)
        postEvent(EVT_CONNECTION_MANAGER_STOPPED);
}

// Waits for the last connection's closed state: every teardown ends, since closing a
// transport ends a connect under way at once.
void ConnectionManager::shutdownThreadRoutine()
{
    stopAutoRefresh();
    postLookupControl(LookupStateControlEvent::kStop);
    postIntEvent(EVT_CLOSE_CONNECTION, -1);
    while (connectionCount() != 0)
        allClosed.wait();
    postEvent(EVT_CONNECTION_MANAGER_STOPPED);
}

void ConnectionManager::handleManagerStopped(wxThreadEvent&)
{
    bindHandlers(false);
    for (auto& service : lookupServices)
        service->unbindEvents();
    lookupServices.clear();
    postEvent(EVT_APP_SHUTDOWN_COMPLETE);
}
