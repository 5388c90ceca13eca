#pragma once
// A way of finding servers. Each service hands what it finds to the connection manager as a
// ready transport (notifyFound); it never creates a connection itself. The connection
// manager creates the services, starts, stops and refreshes them by name with the lookup
// control event, and deletes them at shutdown.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <wx/event.h>
#include <wx/string.h>

#include "app/StopSignal.h"
#include "app/ThreadEvents.h"

class Application;
class Transport;

// The services' names, by which the settings events and the connection manager start and
// stop them.
namespace lookupName {
inline constexpr const char* bonjour = "Bonjour";
inline constexpr const char* bonjourSsl = "Bonjour SSL";
inline constexpr const char* manual = "Manual";
inline constexpr const char* reverse = "Reverse";
inline constexpr const char* sslReverse = "SSLReverse";
inline constexpr const char* tuvori = "Tuvori Lookup";
} // namespace lookupName

class LookupService : public wxEvtHandler {
public:
    // Binds the lookup control event on the global event handler.
    LookupService(Application* application, const wxString& name, const wxString& description);
    ~LookupService() override = default;

    // Unbinds every handler the service bound; called just before the service is deleted.
    virtual void unbindEvents();
    virtual void start() = 0;
    // Returns when the service's worker, if any, has ended.
    virtual void stop() = 0;
    virtual void refresh() = 0;

    // Whether the servers this service finds announced themselves to the client (multicast
    // DNS answers, sockets that dialled in) rather than coming from the user's own list; the
    // connection manager caps how many of those it keeps at once, in all and from one source.
    virtual bool findsAnnouncedServers() const { return false; }

    const wxString& getName() const { return name; }
    const wxString& getDescription() const { return description; }

protected:
    // Hands a found server to the connection manager with its transport. `label` names the
    // find (the configured entry, the peer's address, ...). Any thread.
    void notifyFound(std::unique_ptr<Transport> transport, const wxString& label);

    // A service with a worker thread. startWorker runs `routine` on it unless the service
    // runs already; stopWorker stops workerStop and joins the worker; restartWorker joins
    // the worker (ended or not) and starts `routine` anew while the service runs. Each
    // answers whether it did so. A worker that ends by itself leaves the service running
    // until the next stop, unless it called workerGaveUp. A subclass's destructor stops its
    // worker. A worker thread that cannot be started is logged; the service then stays
    // stopped (start) or runs without a worker until its next restart (restart).
    bool startWorker(std::function<void()> routine);
    bool stopWorker();
    bool restartWorker(std::function<void()> routine);
    // Called by a worker that ends for good on its own (its listening socket failed): the
    // service counts as stopped from then on, so that a later start runs it again.
    void workerGaveUp() { gaveUp = true; }

    Application* application;
    int stopped = 1;
    // Tells the worker to end: its waits on sockets, and the pauses between them, wait on
    // it, so that a stop ends them at once. A worker that waits on no socket pauses on a
    // StoppableWait of its own instead.
    StopSignal workerStop;

private:
    void handleLookupStateControl(wxThreadEvent& event);
    void joinWorker();
    bool launchWorker(std::function<void()> routine);

    std::mutex lock; // serialises start, stop and restart of the worker
    std::thread worker;
    std::atomic<bool> gaveUp{false}; // the worker ended for good on its own

    wxString name;
    wxString description;
    BoundEventTable<LookupService> controlEvents;
};
