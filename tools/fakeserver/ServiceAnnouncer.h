#pragma once

#include "fakeserver/Socket.h"
#include "fakeserver/Wakeup.h"

#include <cstdint>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace fakeserver {

// What the server says of itself on the local network.
struct ServiceRecords {
    std::string serviceType; // such as "_qnusb._tcp"
    std::string hostName;    // the instance and host names: HOST.TYPE.local. and HOST.local.
    std::string address;     // numeric IPv4, the listening address
    std::uint16_t port = 0;
    std::string text;        // the one character-string of the TXT record
};

// The answer to a multicast DNS query that asks for records.serviceType (a PTR or ANY question
// for TYPE.local., in any letter case), or nothing for any other datagram: PTR, SRV, TXT and A
// records in the answer section. Encoded here on its own, apart from the client's code.
std::vector<std::uint8_t> answerServiceQuery(std::span<const std::uint8_t> query, const ServiceRecords& records);

// A thread that answers multicast DNS queries for the server's service type on the interface
// of its IPv4 address until it is destroyed: to the asker's port when the query asks for a
// unicast answer or does not come from the multicast DNS port, else to the group.
class ServiceAnnouncer {
public:
    // Joins the group at once; throws std::system_error or std::invalid_argument.
    explicit ServiceAnnouncer(ServiceRecords records);
    ~ServiceAnnouncer();
    ServiceAnnouncer(const ServiceAnnouncer&) = delete;
    ServiceAnnouncer& operator=(const ServiceAnnouncer&) = delete;

private:
    void run();

    const ServiceRecords records_;
    UniqueFd socket_;
    Wakeup wakeup_;
    std::thread thread_;
};

}  // namespace fakeserver
