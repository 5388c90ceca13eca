#pragma once
// Servers announced on the local network by multicast DNS service discovery. Each run of the
// discovery thread sends one PTR query for the service type on every IPv4 interface (not
// the loopback address), collects answers until a number of one-second waits in a row have
// brought nothing, and announces every usable answer as a transport to dial: each host and
// port once per run, and at most 64 servers per run. A refresh runs the thread again while
// "/General/AutoFind" is on.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/UniqueFd.h"
#include "net/LookupService.h"

class LiteLookupService : public LookupService {
public:
    // Starts at once when "/General/AutoFind" is on.
    LiteLookupService(Application* application, const wxString& name, const wxString& description,
                      const wxString& serviceType);
    ~LiteLookupService() override;

    void unbindEvents() override;
    void start() override;
    void stop() override;
    void refresh() override;
    bool findsAnnouncedServers() const override { return true; }

    // The query for `queryName` (labels joined by dots, a trailing dot being no label): id 0,
    // one question of type PTR and class `queryClass`.
    static std::vector<std::uint8_t> buildQuery(const std::string& queryName, std::uint16_t queryClass);

private:
    class RunAnnouncements;

    void openClientSockets();
    void collectAnswers(const std::vector<UniqueFd>& sockets, const std::string& queryName);
    void announce(std::span<const std::uint8_t> datagram, const std::string& queryName,
                  RunAnnouncements& announced);
    void handleSearchStatusRequest(wxThreadEvent& event);

    const wxString serviceType;
    const std::uint8_t emptyPassLimit;
};
