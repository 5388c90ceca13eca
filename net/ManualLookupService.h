#pragma once
// The configured servers: the "host:port" entries of "/Settings/ManualHubs", announced on
// every start and refresh. The list also holds rendezvous addresses, which the rendezvous
// service announces. Works on the main thread; a short-lived thread gives it its first
// start one second after it is created.
//
// The service remembers which entries ordinary local users (not root, not the service's own
// user) added while it runs: their dials' name look-ups take the users' share of the look-up
// places. The entries of the configuration file at start-up, and those root or the service's
// user added, are the administrator's.

#include <cstdint>
#include <set>
#include <thread>

#include "app/StoppableWait.h"
#include "net/LookupService.h"

class ManualLookupService : public LookupService {
public:
    explicit ManualLookupService(Application* application);
    ~ManualLookupService() override;

    void unbindEvents() override;
    void start() override;
    void stop() override;
    void refresh() override;

    // True when one comma-separated number of `portList` equals `port`.
    static bool isSSLPort(std::int32_t port, const wxString& portList);

private:
    void connectManualHubs();
    void announce(const wxString& host, std::int32_t port, const wxString& entry);
    void delayedStartThreadRoutine();
    void endDelayedStart();

    void handleManualHubAdd(wxThreadEvent& event);
    void handleManualLookupRetry(wxThreadEvent& event);
    void handleManualHubRemove(wxThreadEvent& event);

    std::set<wxString> addedByOrdinaryUsers; // entries; main thread
    StoppableWait delay;
    std::thread delayedStart;
    BoundEventTable<ManualLookupService> manualEvents;
};
