#pragma once
// The one owner of the lookup services and of the server connections: turns every server a
// lookup announces into a connection with a fresh id, drops announcements of servers it
// already has, deletes connections once they report the closed state, refreshes the
// lookups periodically, and runs the network side of the shutdown.
//
// A server whose connection ends is not dialled again by its connection: the connection is
// deleted, and the server comes back when a lookup announces it anew, which gives it a new
// connection with a new id: a configured or multicast DNS server at the next refresh (every
// "/General/AutoRefreshLookupPeriod" seconds), a server that dialled in when it dials again.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <optional>
#include <wx/event.h>

#include "app/LogRateLimit.h"
#include "app/RendezvousIdentity.h"
#include "app/Settings.h"
#include "app/StoppableWait.h"
#include "app/ThreadEvents.h"
#include "net/ConnectionMessages.h"
#include "net/ServerProtocol.h"
#include "net/WireMessage.h"

class Application;
class Connection;
class LookupService;
class Transport;

class ConnectionManager : public wxEvtHandler {
public:
    // Binds the manager's handlers, creates the lookup services and starts the auto-refresh.
    // Every connection gets its protocol handling from `protocolFactory`.
    ConnectionManager(Application* application, ServerProtocolFactory protocolFactory);
    ~ConnectionManager() override;

    // The peer address of a connection's transport, or "" when there is no such connection.
    wxString getConnectionAddress(std::uint16_t id);
    // A copy of a connection's server serial, or "".
    wxString getServerSerial(std::uint16_t id);
    // The TLS peer description of a connection's transport, or "".
    wxString getPeerCertificateInfo(std::uint16_t id);
    // Queues a message on a connection; any thread. False, and the message is freed, when
    // there is no such connection.
    bool queueOnConnection(std::uint16_t id, Message message);
    // The bytes waiting in a connection's send queue; 0 when there is no such connection.
    std::size_t waitingToSend(std::uint16_t id) const;
    // How many connections there are, in whatever state.
    std::size_t connectionCount() const;
    // The server version of a connection, or none.
    std::optional<ServerVersion> getServerVersion(std::uint16_t id);

    // The first id from `next` on (0 counting as 1, 65535 followed by 1) that `inUse` lacks.
    template <typename IdMap>
    static std::uint16_t chooseConnectionId(const IdMap& inUse, std::uint16_t next)
    {
        std::uint16_t id = next == 0 ? 1 : next;
        while (inUse.count(id) != 0)
            id = id == 0xffff ? 1 : static_cast<std::uint16_t>(id + 1);
        return id;
    }

private:
    void bindHandlers(bool bind);
    void createLookupServices();
    void startListenerWhen(const settings::BoolSetting& setting, std::unique_ptr<LookupService> service);
    bool isDuplicate(const wxString& label, const Transport& transport) const;
    bool admitsAnnounced(const Transport& transport, const std::string& source);
    // Whether a connection's server announced relay enabled and available with the identity.
    bool hasRelayConnection(const RendezvousId& tuvoriId) const;
    void autoRefreshThreadRoutine();
    void shutdownThreadRoutine();
    void shutDownWithoutThread();
    void stopAutoRefresh();

    void handleServerFound(wxThreadEvent& event);
    void handleManualHubRemove(wxThreadEvent& event);
    void handleConnectionState(wxThreadEvent& event);
    void handleShutdownLookups(wxThreadEvent& event);
    void handleAutoRefresh(wxThreadEvent& event);
    void handleDisconnectAll(wxThreadEvent& event);
    void handleManagerStopped(wxThreadEvent& event);
    void handleSuspendConnections(wxThreadEvent& event);
    void handleResumeConnections(wxThreadEvent& event);

    Application* application;
    ServerProtocolFactory protocolFactory;

    mutable std::mutex mapLock; // guards connections, announcedSources and nextConnectionId
    std::map<std::uint16_t, std::unique_ptr<Connection>> connections;
    // The connections made for servers that announced themselves, with the source each came
    // from (AnnouncedPlaces.h).
    std::map<std::uint16_t, std::string> announcedSources;
    std::uint16_t nextConnectionId = 1;
    LogRateLimit announcedRefusals{"Announced servers refused", wxLOG_Warning};

    std::vector<std::unique_ptr<LookupService>> lookupServices;
    bool suspended = false;
    bool shuttingDown = false;
    bool stoppedWhenEmpty = false; // the shutdown ends with the last closed connection
    BoundEventTable<ConnectionManager> events;

    StoppableWait refreshSleep;
    // Woken each time the last connection has been deleted, for the shutdown thread.
    StoppableWait allClosed;
    std::thread autoRefreshThread;
    std::thread shutdownThread;
};
