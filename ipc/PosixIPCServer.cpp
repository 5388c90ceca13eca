// Records logged here name their component; it must be defined before any wx header.
#define wxLOG_COMPONENT "PosixIPCServer"

#include "ipc/PosixIPCServer.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "app/Log.h"
#include "app/SystemErrorText.h"
#include "app/ThreadStart.h"
#include "app/ThreadStartFailure.h"
#include "ipc/IPCFiles.h"

namespace {

constexpr mode_t kRequestPipeMode = 0622;  // anyone may ask, nobody else may read a request
constexpr mode_t kResponsePipeMode = 0644;
constexpr mode_t kSocketDirectoryMode = 0755;
constexpr mode_t kSocketMode = 0666;
constexpr int kListenBacklog = 5;
constexpr char kRequestTerminator = 0x04;
// How often the pipe thread looks for the reader of an answer, and how long the listener
// rests after a failed accept (so that running out of descriptors does not spin).
constexpr std::chrono::milliseconds kReaderPollInterval{20};
constexpr std::chrono::milliseconds kAcceptFailurePause{100};

// A write to a named pipe whose reader has gone must fail with EPIPE, not end the process.
// The signal is raised for the writing thread, so blocking it there is enough.
void blockBrokenPipeSignal()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

// The name of the socket inside its directory, or "" when it is not directly inside.
std::string socketNameIn(const IPCPaths& paths)
{
    const std::string& directory = paths.socketDirectory;
    const std::string& socket = paths.socketPath;
    if (socket.size() <= directory.size() + 1 || socket.compare(0, directory.size(), directory) != 0 ||
        socket[directory.size()] != '/')
        return "";
    std::string name = socket.substr(directory.size() + 1);
    return name.find('/') == std::string::npos ? name : "";
}

} // namespace

PosixIPCServer::PosixIPCServer(IPCPaths paths, RequestProcessor processor, bool isService,
                               StopNotice onStopping, std::chrono::milliseconds idleTimeout)
    : IPCServer(std::move(paths), std::move(processor), isService, std::move(onStopping)),
      idleTimeout(idleTimeout)
{
}

PosixIPCServer::~PosixIPCServer()
{
    PosixIPCServer::stop();
}

bool PosixIPCServer::start()
{
    if (const int error = stopSignal.restart(); error != 0) {
        QN_LOG_ERROR("IPC Server (eventfd) failed, error %d (%s)", error, systemErrorText(error));
        return false;
    }
    if (!createNamedPipe(paths.requestPipe, kRequestPipeMode)) {
        const int error = errno;
        QN_LOG_ERROR("IPC Server (mknod server pipe %s) failed, error %d (%s)", paths.requestPipe,
                     error, systemErrorText(error));
        return false;
    }
    if (!createNamedPipe(paths.responsePipe, kResponsePipeMode)) {
        const int error = errno;
        QN_LOG_ERROR("IPC Server (mknod server response pipe %s) failed, error %d (%s)",
                     paths.responsePipe, error, systemErrorText(error));
        unlink(paths.requestPipe.c_str());
        return false;
    }
    int error = startThread(pipeThread, [this] { connectionThreadRoutine(); });
    if (error == 0)
        error = startThread(socketThread, [this] { afLocalConnectionThreadRoutine(); });
    if (error != 0) {
        // The creator stops the server, which ends a thread that did start; that thread
        // removes the pipes, otherwise they go here.
        logThreadStartFailure("IPC Server", error);
        if (!pipeThread.joinable()) {
            unlink(paths.requestPipe.c_str());
            unlink(paths.responsePipe.c_str());
        }
        return false;
    }
    return true;
}

void PosixIPCServer::stop()
{
    IPCServer::stop();
    if (socketThread.joinable())
        socketThread.join();
    if (pipeThread.joinable())
        pipeThread.join();
}

// ---- Named pipes ----

void PosixIPCServer::connectionThreadRoutine()
{
    blockBrokenPipeSignal();
    std::vector<char> buffer(kPipeReadBytes);
    // Reads that end without a line end come in runs while a writer trickles its bytes.
    BurstNotice droppedTails;
    while (!stopSignal.isStopped()) {
        UniqueFd pipe(open(paths.requestPipe.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (!pipe) {
            const int error = errno;
            QN_LOG_ERROR("IPC Server failed to open server pipe, error %d (%s)", error, systemErrorText(error));
            break;
        }
        errno = 0;
        const ssize_t count = readRequestPipe(pipe.get(), buffer);
        const int error = errno;
        const Deadline answersDeadline = std::chrono::steady_clock::now() + idleTimeout;
        // While the requests are answered, a new writer waits in its open and a trickling
        // one's bytes are refused, so neither can slip in front of the next writer's request.
        pipe.reset();
        if (stopSignal.isStopped())
            break;
        if (count <= 0) {
            QN_LOG_WITHIN(abandonedPipeLines, "IPC Server fgets failed, error %d (%s)", error, systemErrorText(error));
            continue;
        }
        const PipeRead read = splitPipeRead(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
        if (read.droppedBytes == 0)
            droppedTails.ends();
        else if (droppedTails.begins())
            QN_LOG_MESSAGE("IPC Server dropped %lu bytes after the last line end of a request pipe read",
                           static_cast<unsigned long>(read.droppedBytes));
        answerRequests(read.requests, answersDeadline);
    }
    unlink(paths.requestPipe.c_str());
    unlink(paths.responsePipe.c_str());
}

// One read of whatever the writers have put into the pipe, once there is something: a
// request written in one write (at most PIPE_BUF bytes) is in it whole or not at all. 0 when
// the writers left without a byte, -1 on an error or a stop.
ssize_t PosixIPCServer::readRequestPipe(int pipe, std::vector<char>& buffer) const
{
    for (;;) {
        const StopSignal::Wait wait = stopSignal.waitUntil(pipe, POLLIN, StopSignal::kNoDeadline);
        if (stopSignal.isStopped() || wait != StopSignal::Wait::Ready)
            return -1;
        const ssize_t count = read(pipe, buffer.data(), buffer.size());
        if (count >= 0 || (errno != EAGAIN && errno != EINTR))
            return count;
    }
}

// The requests of one read are answered in turn, all by one deadline, so that however many
// lines a writer puts into one read and never reads the answers of, it holds the channel
// that long at most: once an answer finds no reader by then, or the time has passed, the
// read's remaining lines are dropped (one line in the log, at most one a deadline).
void PosixIPCServer::answerRequests(const std::vector<std::string>& requests, Deadline deadline) const
{
    std::size_t taken = 0;
    while (taken < requests.size() && !stopSignal.isStopped() && std::chrono::steady_clock::now() < deadline) {
        const std::string& line = requests[taken++];
        if (!sendPipeAnswer(processor(IPCRequest{wxString::FromUTF8(line.data(), line.size()), false}), deadline))
            break;
    }
    if (taken < requests.size() && !stopSignal.isStopped())
        QN_LOG_MESSAGE("IPC Server dropped %lu requests of a request pipe read: their answers were not taken "
                       "within %ld ms of the read",
                       static_cast<unsigned long>(requests.size() - taken), static_cast<long>(idleTimeout.count()));
}

// The client opens the answer pipe after it has written its request; a pipe without a
// reader cannot be opened for writing without blocking, so the thread looks again until
// the deadline has passed or the server stops.
UniqueFd PosixIPCServer::openResponsePipe(Deadline deadline) const
{
    for (;;) {
        UniqueFd pipe(open(paths.responsePipe.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (pipe || errno != ENXIO || stopSignal.isStopped() || std::chrono::steady_clock::now() >= deadline)
            return pipe;
        stopSignal.pauseFor(kReaderPollInterval);
        errno = ENXIO;
    }
}

bool PosixIPCServer::sendPipeAnswer(const wxString& answer, Deadline deadline) const
{
    UniqueFd pipe = openResponsePipe(deadline);
    if (!pipe) {
        const int error = errno;
        QN_LOG_WITHIN(undeliveredAnswers, "IPC Server failed to open client pipe, error %d (%s)",
                      error, systemErrorText(error));
        return false;
    }
    const wxScopedCharBuffer bytes = answer.utf8_str();
    std::size_t written = 0;
    if (const int error = writeAll(pipe.get(), {bytes.data(), bytes.length()}, false, deadline, written); error != 0)
        QN_LOG_WITHIN(undeliveredAnswers,
                      "IPC Server fwrite failed (%d bytes written, %d expected), error %d (%s)",
                      static_cast<int>(written), static_cast<int>(bytes.length()), error, systemErrorText(error));
    return true;
}

int PosixIPCServer::writeAll(int fd, std::string_view bytes, bool isSocket, Deadline deadline,
                             std::size_t& written) const
{
    written = 0;
    while (written < bytes.size()) {
        const std::string_view left = bytes.substr(written);
        const ssize_t count =
            isSocket ? send(fd, left.data(), left.size(), MSG_NOSIGNAL) : write(fd, left.data(), left.size());
        if (count > 0) {
            written += static_cast<std::size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && errno != EAGAIN)
            return errno;
        // Once the server stops, a reader that does not take the answer is not waited for.
        switch (stopSignal.waitUntil(fd, POLLOUT, deadline)) {
        case StopSignal::Wait::Ready:
            break;
        case StopSignal::Wait::TimedOut:
            return ETIMEDOUT;
        case StopSignal::Wait::Stopped:
            return ECANCELED;
        case StopSignal::Wait::Failed:
            return errno;
        }
    }
    return 0;
}

// ---- Unix-domain socket ----

void PosixIPCServer::afLocalConnectionThreadRoutine()
{
    listenSocket = UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listenSocket) {
        const int error = errno;
        QN_LOG_ERROR("IPC Server AF_UNIX socket create failed, error %d (%s)", error,
                     systemErrorText(error));
        return;
    }
    const std::string socketName = socketNameIn(paths);
    UniqueFd directory = createOwnDirectory(paths.socketDirectory, kSocketDirectoryMode, socketName);
    if (!directory) {
        const int error = errno;
        QN_LOG_ERROR("IPC Server (mkdir socket directory %s) failed, error %d (%s)",
                     paths.socketDirectory, error, systemErrorText(error));
    } else {
        if (listenOnSocket(directory, socketName))
            acceptConnections();
        unlinkat(directory.get(), socketName.c_str(), 0);
        directory.reset();
        rmdir(paths.socketDirectory.c_str());
    }
    listenSocket.reset();
    finishSocketHandlers();
}

bool PosixIPCServer::listenOnSocket(const UniqueFd& directory, const std::string& socketName)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    bool bound = false;
    if (socketName.empty()) {
        errno = EINVAL;
    } else if (paths.socketPath.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
    } else {
        std::memcpy(address.sun_path, paths.socketPath.c_str(), paths.socketPath.size());
        // The directory is this process's own and nobody else may write to it, so the
        // socket found there by name is the one just bound.
        bound = bind(listenSocket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                fchmodat(directory.get(), socketName.c_str(), kSocketMode, 0) == 0;
    }
    if (!bound) {
        const int error = errno;
        QN_LOG_ERROR("IPC Server bind AF_LOCAL socket failed, error %d (%s)", error,
                     systemErrorText(error));
        return false;
    }
    if (listen(listenSocket.get(), kListenBacklog) != 0) {
        const int error = errno;
        QN_LOG_ERROR("IPC Server listen AF_LOCAL socket failed, error %d (%s)", error,
                     systemErrorText(error));
        return false;
    }
    return true;
}

void PosixIPCServer::acceptConnections()
{
    // While descriptors stay short every accept fails; one line tells of the whole run.
    BurstNotice acceptFailures;
    while (!stopSignal.isStopped()) {
        const StopSignal::Wait wait = stopSignal.waitUntil(listenSocket.get(), POLLIN, StopSignal::kNoDeadline);
        if (stopSignal.isStopped())
            break;
        if (wait == StopSignal::Wait::Failed) {
            stopSignal.pauseFor(kAcceptFailurePause);
            continue;
        }
        UniqueFd connection(accept4(listenSocket.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (connection) {
            acceptFailures.ends();
            serveConnection(std::move(connection));
            continue;
        }
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)
            continue;
        if (acceptFailures.begins())
            QN_LOG_MESSAGE("IPC Server accept AF_LOCAL socket failed, error %d (%s)", error,
                           systemErrorText(error));
        stopSignal.pauseFor(kAcceptFailurePause);
    }
}

// The request's time runs from here, so that a peer cannot stretch it by sending a byte now
// and then.
void PosixIPCServer::serveConnection(UniqueFd connection)
{
    const Deadline deadline = std::chrono::steady_clock::now() + idleTimeout;
    const Peer peer = peerOf(connection.get());
    reapSocketHandlers();
    if (!hasPlaceFor(placesHeldBy(peer), peer.privileged, kSocketPlaces))
        return;
    SocketHandler& handler = socketHandlers.emplace_back(peer);
    // A thread that cannot start closes the connection with the function that held it.
    const int error = startThread(handler.thread, [this, &handler, deadline, socket = std::move(connection)]() mutable {
        afSocketHandlerThreadRoutine(std::move(socket), handler.peer, deadline);
        handler.finished = true;
    });
    if (error != 0) {
        socketHandlers.pop_back();
        if (handlerThreadShortage.begins())
            logThreadStartFailure("IPC Server AF_LOCAL connection", error);
        return;
    }
    handlerThreadShortage.ends();
}

// A peer whose credentials cannot be read counts as a user of its own, without privileges.
PosixIPCServer::Peer PosixIPCServer::peerOf(int connection)
{
    ucred credentials {};
    socklen_t size = sizeof credentials;
    if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return Peer{static_cast<uid_t>(-1), false};
    return Peer{credentials.uid, credentials.uid == 0 || credentials.uid == geteuid()};
}

// The connections served now, as the share of `peer` counts them.
PlacesHeld PosixIPCServer::placesHeldBy(const Peer& peer) const
{
    PlacesHeld held;
    held.all = socketHandlers.size();
    for (const SocketHandler& handler : socketHandlers) {
        held.ordinaryUsers += handler.peer.privileged ? 0 : 1;
        held.byThisUser += !peer.privileged && !handler.peer.privileged && handler.peer.uid == peer.uid ? 1 : 0;
    }
    return held;
}

void PosixIPCServer::reapSocketHandlers()
{
    for (auto handler = socketHandlers.begin(); handler != socketHandlers.end();) {
        if (!handler->finished) {
            ++handler;
            continue;
        }
        handler->thread.join();
        handler = socketHandlers.erase(handler);
    }
}

void PosixIPCServer::finishSocketHandlers()
{
    for (SocketHandler& handler : socketHandlers)
        handler.thread.join();
    socketHandlers.clear();
}

void PosixIPCServer::afSocketHandlerThreadRoutine(UniqueFd socket, Peer peer, Deadline deadline)
{
    std::string request;
    const Received received = receiveRequest(socket.get(), deadline, request);
    if (received == Received::TooLong)
        QN_LOG_WITHIN(refusedRequests, "IPC Server AF_LOCAL request longer than %lu bytes refused",
                      static_cast<unsigned long>(kMaxRequestBytes));
    if (received != Received::Complete)
        return;
    const wxString text = wxString::FromUTF8(request.data(), request.size());
    const wxString answer = processor(IPCRequest{text, peer.privileged, peer.uid});
    const wxScopedCharBuffer bytes = answer.utf8_str();
    const Deadline answerDeadline = std::chrono::steady_clock::now() + idleTimeout;
    std::size_t written = 0;
    if (const int error = writeAll(socket.get(), {bytes.data(), bytes.length()}, true, answerDeadline, written);
        error != 0) {
        QN_LOG_WITHIN(undeliveredAnswers, "Failed to write ipc local response, %d (%s)", error, systemErrorText(error));
    }
}

// The bytes up to the terminator, which is consumed; what follows it is never read. A peer
// that closes, fails, has not sent it all by the deadline or outlives the server is Abandoned.
PosixIPCServer::Received PosixIPCServer::receiveRequest(int connection, Deadline deadline,
                                                        std::string& request) const
{
    char buffer[4096];
    while (!stopSignal.isStopped()) {
        const std::size_t wanted = std::min(sizeof buffer, kMaxRequestBytes + 1 - request.size());
        const ssize_t peeked = recv(connection, buffer, wanted, MSG_PEEK);
        if (peeked == 0)
            return Received::Abandoned;
        if (peeked < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return Received::Abandoned;
            if (stopSignal.waitUntil(connection, POLLIN, deadline) != StopSignal::Wait::Ready)
                return Received::Abandoned;
            continue;
        }
        const std::size_t available = static_cast<std::size_t>(peeked);
        const auto* end = static_cast<const char*>(std::memchr(buffer, kRequestTerminator, available));
        const std::size_t dataBytes = end ? static_cast<std::size_t>(end - buffer) : available;
        const std::size_t consumed = end ? dataBytes + 1 : dataBytes;
        if (recv(connection, buffer, consumed, 0) != static_cast<ssize_t>(consumed))
            return Received::Abandoned;
        request.append(buffer, dataBytes);
        if (request.size() > kMaxRequestBytes)
            return Received::TooLong;
        if (end)
            return Received::Complete;
    }
    return Received::Abandoned;
}
