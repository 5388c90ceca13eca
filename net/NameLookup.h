#pragma once
// Looking up the host and port that a dial asks for. A name that is not a numeric address is
// looked up on a detached thread (DetachedLookup), so that no waiter waits longer than it
// chooses; one such look-up runs per host, port and flags, and every dial that asks for the
// same while it runs waits for that one, so that a name service that does not answer costs a
// thread per name, not one per dial. A running look-up holds a LookupSlot; it is forgotten
// when it ends, so the next dial after that looks the name up anew.

#include <sys/socket.h>

#include <compare>
#include <memory>
#include <string>
#include <vector>

#include "app/DetachedLookup.h"
#include "net/LookupShares.h"

// One address that a name resolved to, with what a socket for it needs.
struct DialAddress {
    int family = 0;
    int type = 0;
    int protocol = 0;
    sockaddr_storage address{};
    socklen_t length = 0;
};

// What a name look-up gave: getaddrinfo's result code, and the addresses when it is 0.
struct DialResolution {
    int error = 0;
    std::vector<DialAddress> addresses;
};

struct NameQuery {
    std::string host; // without brackets
    std::string port;
    int flags = 0; // getaddrinfo's ai_flags
    auto operator<=>(const NameQuery&) const = default;
};

using NameLookup = DetachedLookup<DialResolution>;

// The stream addresses of `query`, looked up on the calling thread.
DialResolution resolveName(const NameQuery& query);

// What a dial waits for: the look-up, or none when none could start, for want of a slot
// (threadError 0) or of a thread (threadError is the error number, logged).
struct JoinedNameLookup {
    std::shared_ptr<NameLookup> lookup;
    int threadError = 0;
};

// The look-up of `query` that runs, or else a new one, which takes a slot of `share`. Any thread.
JoinedNameLookup joinNameLookup(const NameQuery& query, LookupShare share = LookupShare::administrator);
