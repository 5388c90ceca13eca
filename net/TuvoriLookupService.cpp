#include "net/TuvoriLookupService.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/AddressText.h"
#include "app/Application.h"
#include "app/Base58.h"
#include "app/EventPayloads.h"
#include "app/Log.h"
#include "app/SerializablePayloads.h"
#include "app/ServerList.h"
#include "app/SystemErrorText.h"
#include "app/ThreadEvents.h"
#include "app/ThreadStart.h"
#include "app/ThreadStartFailure.h"
#include "app/UniqueFd.h"
#include "net/LookupSlot.h"
#include "net/TuvoriTransport.h"
#include "net/rendezvous/RendezvousContext.h"
#include "net/rendezvous/RendezvousRandom.h"
#include "net/rendezvous/RendezvousSession.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kFirstRefreshDelay = 1s;
constexpr auto kRefreshPeriod = 9s;
constexpr auto kAttemptLimit = 7s;

template <std::size_t N>
bool allZero(const std::array<std::uint8_t, N>& bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Random bytes, never all zero: from the process's generator, or from the kernel when the
// generator fails; none, with one error logged, when the kernel cannot give them either.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> randomNonZero()
{
    std::array<std::uint8_t, N> bytes{};
    do {
        if (rendezvousRandom(nullptr, bytes.data(), bytes.size()) == 0)
            continue;
        if (const int error = rendezvousKernelRandom(bytes); error != 0) {
            QN_LOG_ERROR("Error %d calling getrandom, %s", error, systemErrorText(error));
            return std::nullopt;
        }
    } while (allZero(bytes));
    return bytes;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The kernel's random UUID as 16 bytes: 36 characters in one read, hyphens skipped.
std::optional<RendezvousId> getUUID()
{
    UniqueFd fd(open("/proc/sys/kernel/random/uuid", O_RDONLY | O_CLOEXEC));
    if (!fd) {
        QN_LOG_INFO("Error opening uuid generator");
        return std::nullopt;
    }
    char text[36];
    const ssize_t got = read(fd.get(), text, sizeof text);
    fd.reset();
    RendezvousId id{};
    std::size_t digits = 0;
    for (ssize_t i = 0; got == static_cast<ssize_t>(sizeof text) && i < got; ++i) {
        if (text[i] == '-')
            continue;
        const int value = hexDigit(text[i]);
        if (value < 0 || digits == 2 * id.size())
            break;
        id[digits / 2] = static_cast<std::uint8_t>(id[digits / 2] << 4 | value);
        ++digits;
    }
    if (digits != 2 * id.size()) {
        QN_LOG_INFO("Error obtaining generated uuid");
        return std::nullopt;
    }
    return id;
}

std::optional<RendezvousId> makeTuvoriId()
{
    const std::optional<RendezvousId> uuid = getUUID();
    return uuid && !allZero(*uuid) ? uuid : randomNonZero<16>();
}

// The value stored under `key`, or a new one from `make`, stored, when the key is empty or
// does not decode; none when nothing could be made.
template <std::size_t N, typename Make>
std::optional<std::array<std::uint8_t, N>> loadOrMake(Application& application, const settings::TextSetting& setting,
                                                      const char* undecodable, Make make)
{
    const wxString stored = application.readSetting(setting);
    std::array<std::uint8_t, N> value{};
    if (!stored.empty()) {
        if (base58Decode(stored.utf8_string(), value))
            return value;
        QN_LOG_INFO("%s", undecodable);
    }
    const std::optional<std::array<std::uint8_t, N>> made = make();
    if (made)
        application.writeSetting(setting, wxString::FromUTF8(base58Encode(*made)));
    return made;
}

// The identity and pin a rendezvous address names; nothing for any other entry. With
// `logFailure` a part that does not decode is logged.
std::optional<RendezvousIdentity> decodeAddress(const wxString& address, bool logFailure)
{
    if (!isTuvoriAddress(address))
        return std::nullopt;
    const std::string text = address.utf8_string();
    const std::size_t dash = text.find('-');
    const std::string idText = text.substr(0, dash);
    const std::string pinText = text.substr(dash + 1);
    RendezvousIdentity decoded;
    for (const auto& [part, out] : {std::pair{&idText, std::span<std::uint8_t>(decoded.id)},
                                    std::pair{&pinText, std::span<std::uint8_t>(decoded.pin)}}) {
        if (!base58Decode(*part, out)) {
            if (logFailure)
                QN_LOG_INFO("Tuvori failed to decode '%s'", wxString::FromUTF8(*part));
            return std::nullopt;
        }
    }
    return decoded;
}

// Two list entries name the same server when they are the same text or decode to the same
// identity and pin.
bool sameAddress(const wxString& entry, const wxString& address)
{
    if (entry == address)
        return true;
    const auto left = decodeAddress(entry, false);
    const auto right = decodeAddress(address, false);
    return left && right && *left == *right;
}

} // namespace

// One attempt for one address: owned by the refresh thread, which joins its thread once
// it has finished.
struct TuvoriLookupService::Attempt {
    wxString address;
    RendezvousContext context;
    // Stopped when the attempt's session has stopped, or by the refresh thread when the
    // service stops.
    StoppableWait ended;
    std::atomic<bool> finished{false}; // the attempt's thread has nothing left to do
    std::thread thread;
};

TuvoriLookupService::TuvoriLookupService(Application* application, RelayConnected relayConnected,
                                         ResolveServer resolveServer)
    : LookupService(application, lookupName::tuvori, "Easily finds USB servers wherever they are"),
      relayConnected(std::move(relayConnected)), resolveServer(std::move(resolveServer)),
      rendezvousHost(application->readSetting(settings::tuvoriHostname)),
      rendezvousPort(application->readSetting(settings::tuvoriPort))
{
    static const EventBinding<TuvoriLookupService> kEvents[] = {
        {EVT_TUVORI_HUB_ADD, &TuvoriLookupService::handleTuvoriHubAdd},
        {EVT_TUVORI_HUB_REMOVE, &TuvoriLookupService::handleTuvoriHubRemove},
        {EVT_TUVORI_RENDEZVOUS_CONNECTION_AVAILABLE, &TuvoriLookupService::handleRendezvousConnectionAvailable},
    };
    tuvoriEvents.bind(this, kEvents);
    if (const int seeded = rendezvousSeedRandom(); seeded != 0)
        QN_LOG_ERROR("Error %d initializing entropy", seeded);
    if (!rendezvousServerNameFits(rendezvousHost.utf8_string(), rendezvousPort.utf8_string()))
        QN_LOG_WARNING("The rendezvous server %s:%s is too long a name; rendezvous addresses are not tried",
                       rendezvousHost, rendezvousPort);
    start();
}

TuvoriLookupService::~TuvoriLookupService()
{
    stop();
}

void TuvoriLookupService::unbindEvents()
{
    stop();
    LookupService::unbindEvents();
    tuvoriEvents.unbind();
}

void TuvoriLookupService::start()
{
    if (stopped == 0)
        return;
    // Without an identity and pin of its own the client cannot register: no attempts.
    const std::optional<RendezvousIdentity> own = loadTuvoriId();
    if (!own)
        return;
    refreshPause.restart();
    startWorker([this, own = *own] { refreshThreadRoutine(own); });
}

void TuvoriLookupService::stop()
{
    std::shared_ptr<RendezvousServerLookup> lookup;
    {
        std::lock_guard<std::mutex> guard(lookupLock);
        refreshPause.stop();
        lookup = std::move(serverLookup);
    }
    if (lookup)
        lookup->endWaits();
    stopWorker();
}

void TuvoriLookupService::refresh()
{
}

std::optional<RendezvousIdentity> TuvoriLookupService::loadTuvoriId()
{
    const auto id =
        loadOrMake<16>(*application, settings::tuvoriId, "Cannot decode your tuvoriId, regenerating...", makeTuvoriId);
    if (!id)
        return std::nullopt;
    const auto pin =
        loadOrMake<4>(*application, settings::tuvoriPin, "Cannot decode your tuvoriPin, regenerating...", randomNonZero<4>);
    if (!pin)
        return std::nullopt;
    return RendezvousIdentity{*id, *pin};
}

// Every 9 seconds an attempt for each address whose server is not connected, whether or not
// an earlier attempt for it is still under way.
void TuvoriLookupService::refreshThreadRoutine(RendezvousIdentity own)
{
    refreshPause.waitFor(kFirstRefreshDelay);
    while (!refreshPause.isStopped()) {
        reapAttempts(false);
        std::vector<std::pair<wxString, RendezvousIdentity>> wanted;
        for (const wxString& token : ServerList::read(*application).entries()) {
            if (!isTuvoriAddress(token))
                continue;
            const std::optional<RendezvousIdentity> decoded = decodeAddress(token, true);
            if (decoded && !(relayConnected && relayConnected(decoded->id)))
                wanted.emplace_back(token, *decoded);
        }
        // A server that cannot be found leaves nothing to try this round.
        const std::optional<RendezvousServerAddresses> servers =
            wanted.empty() ? std::nullopt : lookUpServer();
        if (servers && !servers->empty()) {
            for (const auto& [address, identity] : wanted)
                startAttempt(own, address, identity, *servers);
        }
        refreshPause.waitFor(kRefreshPeriod);
    }
    reapAttempts(true);
}

// The rendezvous server's addresses for this round, looked up once. A look-up that has not
// ended within a refresh period is waited for again by the next round, so one look-up at a
// time runs; a stop ends the wait at once.
std::optional<RendezvousServerAddresses> TuvoriLookupService::lookUpServer()
{
    std::shared_ptr<RendezvousServerLookup> lookup;
    {
        std::lock_guard<std::mutex> guard(lookupLock);
        if (refreshPause.isStopped())
            return std::nullopt;
        if (!serverLookup) {
            // A place of its own: dials that the name service holds up do not hold this one up.
            LookupSlot slot = LookupSlot::take(rendezvousHost.utf8_string(), LookupShare::rendezvous);
            if (!slot)
                return std::nullopt;
            if (const int error = RendezvousServerLookup::start(
                    serverLookup, [resolve = resolveServer, host = rendezvousHost.utf8_string(),
                                   port = rendezvousPort.utf8_string(),
                                   slot = std::move(slot)] { return resolve(host, port); })) {
                logThreadStartFailure("rendezvous server look-up", error);
                return std::nullopt;
            }
        }
        lookup = serverLookup;
    }
    std::optional<RendezvousServerAddresses> servers = lookup->await(kRefreshPeriod);
    if (servers) {
        std::lock_guard<std::mutex> guard(lookupLock);
        if (serverLookup == lookup)
            serverLookup.reset();
    }
    return servers;
}

void TuvoriLookupService::startAttempt(const RendezvousIdentity& own, const wxString& address,
                                       const RendezvousIdentity& wanted, const RendezvousServerAddresses& servers)
{
    auto attempt = std::make_unique<Attempt>();
    attempt->address = address.Clone();
    RendezvousContext& context = attempt->context;
    context.serverAddresses = servers;
    context.mode = 0;
    context.keepAliveSeconds = 10;
    context.user = attempt.get();
    context.callbacks.started = tuvoriRendezvousStarted;
    context.callbacks.stopped = tuvoriRendezvousStopped;
    context.callbacks.wrongPin = tuvoriRendezvousWrongPin;
    context.callbacks.connectionAvailable = tuvoriRendezvousConnectionAvailable;
    context.callbacks.log = tuvoriRendezvousLogWriter;
    context.callbacks.roleText = [] { return "client"; };
    context.own = own;
    context.wanted = wanted;
    Attempt& started = *attempt;
    if (const int error = startThread(started.thread, &TuvoriLookupService::rendezvousThreadRoutine, this,
                                      std::ref(started))) {
        logThreadStartFailure("rendezvous attempt", error);
        return;
    }
    attempts.push_back(std::move(attempt));
}

// An attempt gets 7 seconds; a stop request cuts it short.
void TuvoriLookupService::rendezvousThreadRoutine(Attempt& attempt)
{
    std::thread session;
    if (const int error = startThread(session, [&attempt] { rendezvousMainThread(attempt.context); })) {
        logThreadStartFailure("rendezvous attempt's session", error);
        attempt.finished = true;
        return;
    }
    attempt.ended.waitFor(kAttemptLimit);
    attempt.context.stop();
    session.join();
    attempt.finished = true;
}

// Reaping all of them, at the service's stop, cuts the attempts under way short.
void TuvoriLookupService::reapAttempts(bool all)
{
    for (auto it = attempts.begin(); it != attempts.end();) {
        if (!all && !(*it)->finished) {
            ++it;
            continue;
        }
        (*it)->ended.stop();
        (*it)->thread.join();
        it = attempts.erase(it);
    }
}

void TuvoriLookupService::tuvoriRendezvousStarted(void* user)
{
    rendezvousQueueConnectRequest(static_cast<Attempt*>(user)->context);
}

// One session per attempt: its end ends the attempt.
void TuvoriLookupService::tuvoriRendezvousStopped(void* user)
{
    auto* attempt = static_cast<Attempt*>(user);
    attempt->context.stop();
    attempt->ended.stop();
}

// The session passes on only a refusal of the wanted identity and pin.
void TuvoriLookupService::tuvoriRendezvousWrongPin(const RendezvousId& peerId, const RendezvousPin& pin, void*)
{
    const wxString address = wxString::FromUTF8(base58Encode(peerId) + "-" + base58Encode(pin));
    QN_LOG_INFO("%s is no longer a valid Tuvori address, removing...", address);
    StringPayload removed;
    removed.string = address;
    postPayloadEvent(EVT_TUVORI_HUB_REMOVE, removed);
}

void TuvoriLookupService::tuvoriRendezvousConnectionAvailable(RendezvousConnection connection, void* user)
{
    TuvoriRendezvousConnectionAvailablePayload available;
    available.connection = std::make_shared<RendezvousConnection>(std::move(connection));
    available.address = static_cast<Attempt*>(user)->address.Clone();
    postPayloadEvent(EVT_TUVORI_RENDEZVOUS_CONNECTION_AVAILABLE, available);
}

void TuvoriLookupService::tuvoriRendezvousLogWriter(const char* text)
{
    QN_LOG_INFO("%s", wxString::FromUTF8(text));
}

void TuvoriLookupService::handleTuvoriHubAdd(wxThreadEvent& event)
{
    event.Skip();
    auto added = payloadOf<StringPayload>(event);
    if (!added)
        return;
    ServerList list = ServerList::read(*application);
    // A full list stays as it is, as for a configured server.
    if (list.isFull() || list.containsMatch([&](const wxString& entry) { return sameAddress(entry, added->string); }))
        return;
    list.add(added->string);
    list.write(*application);
}

void TuvoriLookupService::handleTuvoriHubRemove(wxThreadEvent& event)
{
    event.Skip();
    auto removed = payloadOf<StringPayload>(event);
    if (!removed)
        return;
    ServerList list = ServerList::read(*application);
    if (list.removeMatches([&](const wxString& entry) { return sameAddress(entry, removed->string); }))
        list.write(*application);
}

// The punched path becomes the transport of the server found at the attempt's address (the
// peer's text is often this client's own role text echoed). The path is taken once.
void TuvoriLookupService::handleRendezvousConnectionAvailable(wxThreadEvent& event)
{
    event.Skip();
    auto available = payloadOf<TuvoriRendezvousConnectionAvailablePayload>(event);
    if (!available || !available->connection || !available->connection->socket.valid())
        return;
    RendezvousConnection connection = std::move(*available->connection);
    const auto& peer = reinterpret_cast<const sockaddr_in&>(connection.peerAddress);
    char host[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
    const std::int32_t port = ntohs(peer.sin_port);
    const bool tls = !application->readSetting(settings::sslCaFile).empty();
    notifyFound(std::make_unique<TuvoriTransport>(application, host, port, tls, std::move(connection)),
                available->address);
}
