/*
 * Drives one rendezvous attempt on its own thread and records its callbacks for a test to wait on.
 * The constructor fills the context with both identities, the resolved server, and static
 * callbacks that find the Attempt through `user`. run() starts the main loop, and stop() requests
 * the end and joins the thread; the destructor also calls stop(). Each callback changes the
 * recorded fields only inside record(), under recordLock with a notify, so waitFor() rechecks its
 * condition after every change.
 */
#include "Attempt.h"

#include "net/rendezvous/RendezvousSession.h"

Attempt::Attempt(const RendezvousId& ownId, const RendezvousPin& ownPin, const RendezvousId& wantedId,
                 const RendezvousPin& wantedPin, const std::string& host, std::uint16_t port)
{
    rendezvous.own = {ownId, ownPin};
    rendezvous.wanted = {wantedId, wantedPin};
    // Resolved once here, before run(), from the host and the port as text.
    rendezvous.serverAddresses = rendezvousResolveServer(host, std::to_string(port));
    rendezvous.user = this;
    rendezvous.callbacks.started = onStarted;
    rendezvous.callbacks.stopped = onStopped;
    rendezvous.callbacks.registered = onRegistered;
    rendezvous.callbacks.wrongPin = onWrongPin;
    rendezvous.callbacks.connectionAvailable = onConnection;
    rendezvous.callbacks.roleText = [] { return "client"; };
}

Attempt::~Attempt()
{
    stop();
}

void Attempt::run()
{
    // The thread uses `rendezvous` until it is joined, so stop() must come before the Attempt goes
    // away.
    mainThread = std::thread([this] { rendezvousMainThread(rendezvous); });
}

void Attempt::stop()
{
    rendezvous.stop();
    if (mainThread.joinable())
        mainThread.join();
}

bool Attempt::waitFor(const std::function<bool()>& done, std::chrono::seconds limit)
{
    std::unique_lock guard(recordLock);
    // The predicate runs under recordLock. The result is its value when the wait ends, so it is
    // false on a timeout with the condition still unmet.
    return changed.wait_for(guard, limit, done);
}

void Attempt::record(const std::function<void()>& change)
{
    std::lock_guard guard(recordLock);
    change();
    changed.notify_all();
}

void Attempt::onStarted(void* user)
{
    auto* self = static_cast<Attempt*>(user);
    // Asks for the wanted peer as soon as the session starts, then counts the start.
    rendezvousQueueConnectRequest(self->rendezvous);
    self->record([self] { ++self->started; });
}

void Attempt::onStopped(void* user)
{
    auto* self = static_cast<Attempt*>(user);
    self->rendezvous.stop();
    self->record([self] { ++self->stopped; });
}

void Attempt::onRegistered(void* user, std::uint32_t word, std::uint8_t result)
{
    auto* self = static_cast<Attempt*>(user);
    self->record([&] { self->registered.push_back({word, result}); });
}

void Attempt::onWrongPin(const RendezvousId& id, const RendezvousPin& pin, void* user)
{
    auto* self = static_cast<Attempt*>(user);
    self->record([&] { self->wrongPins.push_back({id, pin}); });
}

void Attempt::onConnection(RendezvousConnection connection, void* user)
{
    auto* self = static_cast<Attempt*>(user);
    self->record([&] { self->connection = std::move(connection); });
}
