#include "net/rendezvous/RendezvousServerLookup.h"

#include "app/ThreadStart.h"

#include <netdb.h>

#include <algorithm>
#include <cstdint>
#include <thread>

bool rendezvousServerNameFits(std::string_view host, std::string_view port)
{
    return host.size() <= rendezvousMaxHostLength && port.size() <= rendezvousMaxPortLength;
}

RendezvousServerAddresses rendezvousResolveServer(const std::string& host, const std::string& port)
{
    RendezvousServerAddresses servers;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (host.empty() || !rendezvousServerNameFits(host, port)
        || getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0)
        return servers;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        sockaddr_storage address{};
        std::copy_n(reinterpret_cast<const std::uint8_t*>(entry->ai_addr),
                    std::min<std::size_t>(entry->ai_addrlen, sizeof address), reinterpret_cast<std::uint8_t*>(&address));
        servers.push_back(address);
    }
    freeaddrinfo(found);
    return servers;
}

std::shared_ptr<RendezvousServerLookup> RendezvousServerLookup::start(Resolve resolve, int& error)
{
    auto lookup = std::make_shared<RendezvousServerLookup>();
    std::thread thread;
    error = startThread(thread, [lookup, resolve = std::move(resolve)] { lookup->finish(resolve()); });
    if (error != 0)
        return nullptr;
    thread.detach();
    return lookup;
}

std::optional<RendezvousServerAddresses> RendezvousServerLookup::await(std::chrono::milliseconds limit)
{
    std::unique_lock guard(lock);
    changed.wait_for(guard, limit, [this] { return done || waitsEnded; });
    if (!done || waitsEnded)
        return std::nullopt;
    return addresses;
}

void RendezvousServerLookup::endWaits()
{
    {
        std::lock_guard guard(lock);
        waitsEnded = true;
    }
    changed.notify_all();
}

void RendezvousServerLookup::finish(RendezvousServerAddresses found)
{
    {
        std::lock_guard guard(lock);
        addresses = std::move(found);
        done = true;
    }
    changed.notify_all();
}
