#pragma once
// Servers reached through the rendezvous service by their rendezvous address (the Base58
// texts of a server's identity and pin joined by a hyphen), kept in "/Settings/ManualHubs"
// beside the configured servers. The service gives this client its own identity and pin
// ("/Transport/TuvoriId", "/Transport/TuvoriPin"), and its refresh thread starts a
// rendezvous attempt every 9 seconds for each address whose server is not connected yet. A
// punched path comes back on the main thread, where it becomes the transport announced for
// the address.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <wx/string.h>

#include "app/RendezvousIdentity.h"
#include "app/StoppableWait.h"
#include "net/LookupService.h"
#include "net/rendezvous/RendezvousPackets.h"
#include "net/rendezvous/RendezvousServerLookup.h"

struct RendezvousConnection;

class TuvoriLookupService : public LookupService {
public:
    // Whether a connection's server announced relay enabled and available with the
    // identity; asked by the refresh thread, under the connection manager's lock.
    using RelayConnected = std::function<bool(const RendezvousId& id)>;

    // The blocking look-up of the rendezvous server's name and port; it runs on a thread of
    // its own, which nothing waits for.
    using ResolveServer = std::function<RendezvousServerAddresses(const std::string& host, const std::string& port)>;

    // Loads or makes the own identity and pin and starts the refresh thread.
    TuvoriLookupService(Application* application, RelayConnected relayConnected,
                        ResolveServer resolveServer = rendezvousResolveServer);
    ~TuvoriLookupService() override;

    void unbindEvents() override;
    void start() override;
    // Returns when the refresh thread and every attempt have ended, within about a second.
    void stop() override;
    void refresh() override;

private:
    struct Attempt;

    std::optional<RendezvousIdentity> loadTuvoriId();
    void refreshThreadRoutine(RendezvousIdentity own);
    std::optional<RendezvousServerAddresses> lookUpServer();
    void startAttempt(const RendezvousIdentity& own, const wxString& address, const RendezvousIdentity& wanted,
                      const RendezvousServerAddresses& servers);
    void rendezvousThreadRoutine(Attempt& attempt);
    void reapAttempts(bool all);

    static void tuvoriRendezvousStarted(void* user);
    static void tuvoriRendezvousStopped(void* user);
    static void tuvoriRendezvousWrongPin(const RendezvousId& peerId, const RendezvousPin& pin, void* user);
    static void tuvoriRendezvousConnectionAvailable(RendezvousConnection connection, void* user);
    static void tuvoriRendezvousLogWriter(const char* text);

    void handleTuvoriHubAdd(wxThreadEvent& event);
    void handleTuvoriHubRemove(wxThreadEvent& event);
    void handleRendezvousConnectionAvailable(wxThreadEvent& event);

    const RelayConnected relayConnected;
    const ResolveServer resolveServer;
    const wxString rendezvousHost;
    const wxString rendezvousPort;

    // Stopped by stop(): the refresh thread's pauses end at once. It waits on no socket.
    StoppableWait refreshPause;
    std::mutex lookupLock;
    // The look-up of the rendezvous server under way, if any; guarded by lookupLock.
    std::shared_ptr<RendezvousServerLookup> serverLookup;

    // Owned and joined by the refresh thread.
    std::list<std::unique_ptr<Attempt>> attempts;

    BoundEventTable<TuvoriLookupService> tuvoriEvents;
};
