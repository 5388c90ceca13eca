#include "net/NameLookup.h"

#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "app/ThreadStartFailure.h"
#include "net/LookupSlot.h"

namespace {

// The look-ups under way, each from its start until its call returns. Never destroyed: a
// look-up thread may still return while the process exits.
struct Running {
    std::mutex lock; // taken before the slots' lock
    std::map<NameQuery, std::shared_ptr<NameLookup>> lookups;
};
Running& running = *new Running;

DialResolution resolveAndForget(const NameQuery& query)
{
    DialResolution resolution = resolveName(query);
    std::lock_guard guard(running.lock);
    running.lookups.erase(query);
    return resolution;
}

} // namespace

DialResolution resolveName(const NameQuery& query)
{
    addrinfo hints{};
    hints.ai_flags = query.flags;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    DialResolution resolution;
    resolution.error = getaddrinfo(query.host.c_str(), query.port.c_str(), &hints, &list);
    if (resolution.error != 0)
        return resolution;
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        DialAddress address;
        address.family = entry->ai_family;
        address.type = entry->ai_socktype;
        address.protocol = entry->ai_protocol;
        address.length = socklen_t(std::min<std::size_t>(entry->ai_addrlen, sizeof address.address));
        std::memcpy(&address.address, entry->ai_addr, address.length);
        resolution.addresses.push_back(address);
    }
    freeaddrinfo(list);
    return resolution;
}

JoinedNameLookup joinNameLookup(const NameQuery& query, LookupShare share)
{
    JoinedNameLookup joined;
    {
        std::lock_guard guard(running.lock);
        if (const auto found = running.lookups.find(query); found != running.lookups.end())
            return {found->second};
        LookupSlot slot = LookupSlot::take(query.host, share);
        if (!slot)
            return joined;
        // The thread forgets its look-up under this lock, so only after it is listed; its
        // slot is given back when the thread lets go of its state.
        joined.threadError = NameLookup::start(joined.lookup, [query, slot = std::move(slot)] {
            return resolveAndForget(query);
        });
        if (joined.threadError == 0) {
            running.lookups.emplace(query, joined.lookup);
            return joined;
        }
    }
    logThreadStartFailure(wxString::FromUTF8(query.host) + " look-up", joined.threadError);
    return joined;
}
