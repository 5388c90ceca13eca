#pragma once
// A way of finding servers. Each service hands what it finds to the connection manager as a
// ready transport (notifyFound); it never creates a connection itself. The connection
// manager creates the services, starts, stops and refreshes them by name with the lookup
// control event, and deletes them at shutdown.

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <wx/event.h>
#include <wx/string.h>

#include "app/ThreadEvents.h"

class Application;
class Transport;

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

    const wxString& getName() const { return name; }
    const wxString& getDescription() const { return description; }

protected:
    // Hands a found server to the connection manager; `transport` is given away. `label`
    // names the find (the configured entry, the peer's address, ...). Any thread.
    void notifyFound(Transport* transport, const wxString& label);

    // A service with a worker thread. startWorker runs `routine` on it unless the service
    // runs already; stopWorker sets stopRequested and joins the worker; restartWorker joins
    // the worker (ended or not) and starts `routine` anew while the service runs. Each
    // answers whether it did so. A worker that ends by itself leaves the service running
    // until the next stop. A subclass's destructor stops its worker.
    bool startWorker(std::function<void()> routine);
    bool stopWorker();
    bool restartWorker(std::function<void()> routine);

    Application* application;
    int stopped = 1;
    // Tells the worker to end; it looks at least once a second.
    std::atomic<bool> stopRequested{false};

private:
    void handleLookupStateControl(wxThreadEvent& event);
    void joinWorker();

    std::mutex lock; // serialises start, stop and restart of the worker
    std::thread worker;

    wxString name;
    wxString description;
    BoundEventTable<LookupService> controlEvents;
};
