#include "net/LiteLookupService.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>
#include <utility>
#include <wx/app.h>

#include "app/Application.h"
#include "app/Log.h"
#include "app/MessageTexts.h"
#include "app/ReceivedText.h"
#include "app/ThreadEvents.h"
#include "net/DnsAnswer.h"
#include "net/TCPTransport.h"
#include "net/WireFields.h"

namespace {

constexpr std::uint16_t kMdnsPort = 5353;
constexpr const char* kMdnsGroup = "224.0.0.251";
constexpr std::size_t kMaxSockets = 32;
constexpr std::size_t kReceiveBytes = 8192;
constexpr auto kPoll = std::chrono::milliseconds(1000);
constexpr std::uint16_t kTypePtr = 12;
constexpr std::uint16_t kClassIn = 1;
constexpr std::uint16_t kUnicastResponse = 0x8000;
// However many answers arrive, one run makes no more servers than this.
constexpr std::size_t kMaxServersPerRun = 64;

// Asked for by a front end: the next run says that it searches, and the first run to end
// says that it is done. Shared by both instances.
std::atomic<bool> statusTextWanted{false};

// A socket that sends the query on the interface of `address` and hears the answers; none
// when any step fails.
UniqueFd openQuerySocket(in_addr address, std::uint16_t localPort)
{
    UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket)
        return socket;
    const int fd = socket.get();
    const int on = 1;
    const unsigned char ttl = 1;
    const unsigned char loop = 1;
    ip_mreq group{};
    inet_pton(AF_INET, kMdnsGroup, &group.imr_multiaddr);
    group.imr_interface = address;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(localPort);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    const bool ok = setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0 &&
                    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof address) == 0 &&
                    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == 0;
    if (!ok)
        socket.reset();
    return socket;
}

void sendQuery(int fd, const std::vector<std::uint8_t>& query)
{
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(kMdnsPort);
    inet_pton(AF_INET, kMdnsGroup, &group.sin_addr);
    // A failed send leaves the socket listening all the same.
    sendto(fd, query.data(), query.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&group), sizeof group);
}

} // namespace

// What one run has announced: a host and port once, however often and on however many
// sockets it is answered, and at most kMaxServersPerRun servers, so that a host that floods
// the run with answers cannot make the client open connections without bound.
class LiteLookupService::RunAnnouncements {
public:
    explicit RunAnnouncements(const wxString& serviceName) : serviceName(serviceName) {}

    // Whether `server` is to be announced now.
    bool admit(const FoundServer& server)
    {
        const std::pair<std::string, std::uint16_t> key{server.host, server.port};
        if (announced.count(key) != 0)
            return false;
        if (announced.size() >= kMaxServersPerRun) {
            if (!capLogged)
                QN_LOG_INFO("Auto-find (%s) heard more than %zu servers in one search; the others are not announced",
                            serviceName, kMaxServersPerRun);
            capLogged = true;
            return false;
        }
        announced.insert(key);
        return true;
    }

private:
    const wxString& serviceName;
    std::set<std::pair<std::string, std::uint16_t>> announced;
    bool capLogged = false;
};

LiteLookupService::LiteLookupService(Application* application, const wxString& name, const wxString& description,
                                     const wxString& serviceType)
    : LookupService(application, name, description), serviceType(serviceType),
      emptyPassLimit(static_cast<std::uint8_t>(application->readSetting(settings::bonjourLookupTimeout)))
{
    wxTheApp->Bind(wxEVT_THREAD, &LiteLookupService::handleSearchStatusRequest, this, EVT_MULTICAST_LOOKUP_151);
    if (application->readSetting(settings::autoFind, application->autoFindDefault()))
        start();
}

LiteLookupService::~LiteLookupService()
{
    stopWorker();
}

void LiteLookupService::unbindEvents()
{
    wxTheApp->Unbind(wxEVT_THREAD, &LiteLookupService::handleSearchStatusRequest, this, EVT_MULTICAST_LOOKUP_151);
    LookupService::unbindEvents();
}

void LiteLookupService::start()
{
    if (startWorker([this] { openClientSockets(); }))
        QN_LOG_INFO("Auto-find (%s) on", getName());
}

void LiteLookupService::stop()
{
    if (stopWorker())
        QN_LOG_INFO("Auto-find (%s) stopped", getName());
}

void LiteLookupService::refresh()
{
    if (application->readSetting(settings::autoFind, application->autoFindDefault()))
        restartWorker([this] { openClientSockets(); });
}

void LiteLookupService::handleSearchStatusRequest(wxThreadEvent& event)
{
    event.Skip();
    statusTextWanted = true;
}

std::vector<std::uint8_t> LiteLookupService::buildQuery(const std::string& queryName, std::uint16_t queryClass)
{
    constexpr std::size_t kHeaderBytes = 12;
    std::vector<std::uint8_t> query(kHeaderBytes + queryName.size() + 2 + 4);
    WireWriter writer(query.data(), query.size());
    writer.u16be(4, 1); // one question; id, flags and the other counts stay 0
    std::size_t at = kHeaderBytes;
    for (std::size_t begin = 0; begin < queryName.size();) {
        std::size_t dot = queryName.find('.', begin);
        if (dot == std::string::npos)
            dot = queryName.size();
        const std::size_t length = std::min<std::size_t>(dot - begin, 63);
        if (length > 0) {
            writer.u8(at, static_cast<std::uint8_t>(length));
            writer.text(at + 1, std::string_view(queryName).substr(begin, length), length);
            at += 1 + length;
        }
        begin = dot + 1;
    }
    writer.u8(at, 0);
    writer.u16be(at + 1, kTypePtr);
    writer.u16be(at + 3, queryClass);
    query.resize(at + 5);
    return query;
}

// The discovery thread: one run of queries and answers.
void LiteLookupService::openClientSockets()
{
    if (statusTextWanted)
        postTextEvent(EVT_STATUS_TEXT, translate("PLEASE_WAIT_SEARCHING_HUBS"));
    // Bound to the mDNS port the sockets hear multicast answers; else they ask for unicast ones.
    const bool multicastAnswers = application->readSetting(settings::autoFindMulticastResponse);
    const std::uint16_t localPort = multicastAnswers ? kMdnsPort : 0;

    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) {
        QN_LOG_INFO("Unable to get interface addresses for quering mDNS");
        return;
    }
    std::vector<UniqueFd> sockets;
    for (ifaddrs* entry = interfaces; entry && sockets.size() < kMaxSockets; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        const in_addr address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
        if (address.s_addr == htonl(INADDR_LOOPBACK))
            continue;
        UniqueFd socket = openQuerySocket(address, localPort);
        if (socket)
            sockets.push_back(std::move(socket));
    }
    freeifaddrs(interfaces);
    if (sockets.empty())
        return;

    const std::string queryName = std::string(serviceType.utf8_str()) + ".local.";
    const std::vector<std::uint8_t> query =
        buildQuery(queryName, multicastAnswers ? kClassIn : std::uint16_t(kClassIn | kUnicastResponse));
    for (const UniqueFd& socket : sockets)
        sendQuery(socket.get(), query);
    collectAnswers(sockets, queryName);

    sockets.clear();
    if (statusTextWanted.exchange(false))
        postTextEvent(EVT_STATUS_TEXT, "");
}

// Until emptyPassLimit one-second waits have brought nothing, or a stop is asked for.
void LiteLookupService::collectAnswers(const std::vector<UniqueFd>& sockets, const std::string& queryName)
{
    std::vector<pollfd> entries;
    for (const UniqueFd& socket : sockets)
        entries.push_back({socket.get(), POLLIN, 0});
    std::vector<std::uint8_t> buffer(kReceiveBytes);
    RunAnnouncements announced(getName());
    for (unsigned emptyPasses = 0;;) {
        const StopSignal::Wait wait = workerStop.waitFor(entries, kPoll);
        if (wait == StopSignal::Wait::Stopped)
            return;
        if (wait != StopSignal::Wait::Ready)
            ++emptyPasses;
        for (const pollfd& entry : entries) {
            if (wait != StopSignal::Wait::Ready || !(entry.revents & POLLIN))
                continue;
            // Every datagram counts, whatever its id and sender.
            const ssize_t received = recv(entry.fd, buffer.data(), buffer.size(), 0);
            if (received > 0)
                announce({buffer.data(), std::size_t(received)}, queryName, announced);
        }
        // Answers that keep coming win over the stop in the wait, so it is looked at here too.
        if (emptyPasses >= emptyPassLimit || workerStop.isStopped())
            return;
    }
}

void LiteLookupService::announce(std::span<const std::uint8_t> datagram, const std::string& queryName,
                                 RunAnnouncements& announced)
{
    const std::optional<FoundServer> server = serverOfAnswer(parseDnsAnswer(datagram), queryName, application->preferIPv6());
    if (!server || !announced.admit(*server))
        return;
    notifyFound(std::make_unique<TCPTransport>(application, wxString::FromUTF8(server->host), server->port, server->tls),
                receivedUtf8Text(server->label));
}
