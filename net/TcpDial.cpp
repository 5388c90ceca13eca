#include "net/TcpDial.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/Log.h"
#include "app/PollTimeout.h"

namespace {

bool setBlocking(int fd, bool blocking)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return false;
    return fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

// Waits for a non-blocking connect until `deadline`; true when it succeeded. A cancel shuts
// the socket down, which ends the wait with an error.
bool awaitConnect(int fd, std::chrono::steady_clock::time_point deadline)
{
    pollfd entry{fd, POLLOUT, 0};
    int ready;
    do
        ready = poll(&entry, 1, pollTimeoutUntil(deadline));
    while (ready < 0 && errno == EINTR);
    if (ready != 1)
        return false;
    int error = 0;
    socklen_t length = sizeof error;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

void logSocketFailure(int error)
{
    if (error == EMFILE || error == ENFILE)
        QN_LOG_MESSAGE("Out of file descriptors when creating socket in TCP transport, error %d", error);
    else if (error == ENOBUFS || error == ENOMEM)
        QN_LOG_MESSAGE("No memory is available when creating stock in TCP transport, error %d", error);
}

} // namespace

DialResult TcpDial::run(const DialRequest& request)
{
    const NameQuery query{request.host, request.port, request.lookupFlags};
    // An address written out needs no name service, so no thread of its own either.
    const DialResolution numeric = resolveName({query.host, query.port, query.flags | AI_NUMERICHOST});
    if (numeric.error == 0)
        return connectTo(numeric.addresses, request);
    DialResult result;
    const JoinedNameLookup joined = joinNameLookup(query, request.lookupShare);
    const std::shared_ptr<NameLookup>& lookup = joined.lookup;
    if (!lookup) {
        // A refused slot means the name service holds too many look-ups up already: out of
        // time, as those are; a thread that could not start is the system's failure.
        result.failure = DialFailure::lookup;
        result.lookupError = joined.threadError != 0 ? EAI_SYSTEM : EAI_AGAIN;
        return result;
    }
    const std::stop_token stop = cancelled.get_token();
    const std::optional<DialResolution> resolution = lookup->awaitUntil(request.deadline, stop);
    if (!resolution && stop.stop_requested()) {
        // A cancelled look-up fails as a connect does: nobody waits for its words.
        result.failure = DialFailure::connect;
        return result;
    }
    if (!resolution || resolution->error != 0) {
        result.failure = DialFailure::lookup;
        result.lookupError = resolution ? resolution->error : EAI_AGAIN;
        return result;
    }
    return connectTo(resolution->addresses, request);
}

DialResult TcpDial::connectTo(const std::vector<DialAddress>& addresses, const DialRequest& request)
{
    DialResult result;
    bool socketMade = false;
    for (const DialAddress& address : addresses) {
        UniqueFd socket(::socket(address.family, address.type | SOCK_CLOEXEC, address.protocol));
        if (!socket) {
            logSocketFailure(errno);
            continue;
        }
        socketMade = true;
        const int fd = socket.get();
        const int on = 1;
        bool connected = track(fd) && (!request.noDelay || setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0) &&
                         setBlocking(fd, false);
        if (connected) {
            const bool underWay = ::connect(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0;
            const bool inProgress = underWay && errno == EINPROGRESS;
            const auto connectDeadline =
                std::min(std::chrono::steady_clock::now() + request.perAddress, request.deadline);
            connected = (!underWay || (inProgress && awaitConnect(fd, connectDeadline))) && setBlocking(fd, true);
            // A dial that waited on one address and failed gives up unless told to go on.
            if (!connected && inProgress && !request.everyAddress) {
                track(-1);
                break;
            }
        }
        const bool stillWanted = track(-1);
        if (connected && stillWanted) {
            result.socket = std::move(socket);
            return result;
        }
        if (!stillWanted)
            break;
    }
    result.failure = socketMade || addresses.empty() ? DialFailure::connect : DialFailure::socket;
    return result;
}

bool TcpDial::track(int fd)
{
    std::lock_guard guard(lock);
    dialling = fd;
    return !cancelled.stop_requested();
}

void TcpDial::cancel()
{
    std::lock_guard guard(lock);
    cancelled.request_stop();
    if (dialling >= 0)
        shutdown(dialling, SHUT_RDWR);
}
