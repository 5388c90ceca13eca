#pragma once
// The configured servers: the "host:port" entries of "/Settings/ManualHubs", announced on
// every start and refresh. The list also holds rendezvous addresses, which the rendezvous
// service announces. Works on the main thread; a short-lived thread gives it its first
// start one second after it is created.
//
// The dials of entries that local users other than root and the service's own added take
// the users' share of the name look-ups; who added an entry is recorded beside the list
// (ServerOwners.h), so the share holds across restarts. The other entries, those of the
// configuration file and those root or the service's user added, are the administrator's.

#include <cstdint>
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
    void announce(const wxString& host, std::int32_t port, const wxString& entry, bool addedByUser);
    void delayedStartThreadRoutine();
    void endDelayedStart();

    void handleManualHubAdd(wxThreadEvent& event);
    void handleManualLookupRetry(wxThreadEvent& event);
    void handleManualHubRemove(wxThreadEvent& event);

    StoppableWait delay;
    std::thread delayedStart;
    BoundEventTable<ManualLookupService> manualEvents;
};
