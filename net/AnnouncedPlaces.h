#pragma once
// Who among the servers that announced themselves (sockets that dialled in, multicast DNS
// answers) gets a connection. Each one holds a thread and a descriptor for as long as it
// stays, logged in or not, so they are few, and one source may hold only a share of them:
// a peer that dials in from many ports or names many servers cannot keep the others out.

#include <cstddef>
#include <span>
#include <string>

struct AnnouncedLimits {
    std::size_t connections; // announced connections at once
    std::size_t perSource;   // announced connections at once from one source
};

enum class AnnouncedAdmission {
    admitted,
    allTaken,   // as many announced connections are open as may be
    sourceFull, // the source holds its share already
};

// Whether a server from `source` gets a connection, given the sources of the announced
// connections open now.
AnnouncedAdmission admitAnnounced(std::span<const std::string> held, const std::string& source,
                                  AnnouncedLimits limits);
