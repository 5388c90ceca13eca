/*
 * Gives the IPC tests deadline-bounded clients for a PosixIPCServer's named pipes and Unix socket,
 * and a fixture that runs the server in a temporary directory. The server's processor calls
 * process, which records each request under a mutex and wakes waitForRequests before it asks the
 * replaceable answer function. The server's stop notice opens the release gate. Teardown runs in a
 * fixed order: stop the server, open the gate, join the client threads. That way, threads held at
 * the gate by an answer can always finish.
 */
#include "ipc/IPCServerFixture.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace ipctest {

namespace {

using Clock = std::chrono::steady_clock;

// Clamping at zero makes poll return at once once the deadline has passed, instead of getting a
// negative timeout, which would mean waiting forever.
int millisecondsUntil(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Writes to a pipe whose reader may have gone without the signal that would end the tests;
// the signal stays the default for the server's threads, which must cope on their own.
bool writeWithoutSignal(int fd, const std::string& bytes)
{
    sigset_t brokenPipe;
    sigset_t previous;
    sigemptyset(&brokenPipe);
    sigaddset(&brokenPipe, SIGPIPE);
    // Blocking SIGPIPE in this thread only makes a write to a reader-less pipe fail with EPIPE and
    // leaves the signal pending for this thread.
    pthread_sigmask(SIG_BLOCK, &brokenPipe, &previous);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t count = write(fd, bytes.data() + done, bytes.size() - done);
        if (count < 0 && errno == EINTR)
            continue;
        // Zero bytes or any error other than EINTR stops the loop, and the partial count then
        // makes the result false.
        if (count <= 0)
            break;
        done += static_cast<std::size_t>(count);
    }
    const timespec immediately {};
    // A zero-timeout sigtimedwait consumes any SIGPIPE left pending, so restoring the mask below
    // does not deliver it.
    while (sigtimedwait(&brokenPipe, nullptr, &immediately) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return done == bytes.size();
}

// Reads until the writer side ends; false when the limit passes first.
bool readToEnd(int fd, std::string& bytes, Clock::time_point deadline, bool isSocket)
{
    // The answer is read in 64 KiB chunks and appended until the writer ends.
    char buffer[65536];
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        int count = poll(&ready, 1, millisecondsUntil(deadline));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        ssize_t received = isSocket ? recv(fd, buffer, sizeof buffer, 0) : read(fd, buffer, sizeof buffer);
        if (received > 0) {
            bytes.append(buffer, static_cast<std::size_t>(received));
            continue;
        }
        // EAGAIN is possible because the answer pipe is opened non-blocking. It simply goes back
        // to poll.
        if (received < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        // Any other error counts as the end too, which is what a reset gives on the socket.
        return true; // end of file, or a reset
    }
}

} // namespace

std::string utf8(const wxString& text)
{
    return std::string(text.utf8_str());
}

int threadCount()
{
    int count = 0;
    // On Linux each entry under /proc/self/task is one thread of the process.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

int openRequestPipe(const IPCPaths& paths, std::chrono::milliseconds limit)
{
    int fd = -1;
    // Opening for writing without blocking fails until the server's reader is there.
    waitUntil([&] {
        // A non-blocking open for writing fails with ENXIO while the FIFO has no reader. Any other
        // error ends the wait at once with fd still -1.
        fd = open(paths.requestPipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return fd >= 0 || errno != ENXIO;
    }, limit);
    if (fd >= 0)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

std::optional<std::string> pipeExchange(const IPCPaths& paths, const std::string& bytes,
                                        std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    const int request = openRequestPipe(paths, limit);
    if (request < 0)
        return std::nullopt;
    const bool written = writeWithoutSignal(request, bytes);
    // Closing the write end gives the server the end of its read.
    close(request);
    if (!written)
        return std::nullopt;
    // The answer gets whatever is left of the one overall deadline. Rounding up keeps a
    // sub-millisecond remainder from becoming a zero timeout.
    return readPipeAnswer(paths, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
}

std::optional<std::string> readPipeAnswer(const IPCPaths& paths, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    // Opening non-blocking keeps open from waiting for the server's writer; the poll in readToEnd
    // does that waiting instead, bounded by the deadline.
    const int response = open(paths.responsePipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (response < 0)
        return std::nullopt;
    std::string answer;
    const bool ended = readToEnd(response, answer, deadline, false);
    close(response);
    if (!ended)
        return std::nullopt;
    return answer;
}

int connectSocket(const std::string& path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // snprintf with "%s" copies the path verbatim and cuts off anything longer than sun_path.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

SocketOutcome readUntilClosed(int fd, std::chrono::milliseconds limit)
{
    SocketOutcome outcome;
    outcome.closed = readToEnd(fd, outcome.bytes, Clock::now() + limit, true);
    return outcome;
}

SocketOutcome socketExchange(const std::string& path, const std::string& bytes,
                             std::chrono::milliseconds limit)
{
    const int fd = connectSocket(path);
    if (fd < 0)
        return SocketOutcome{"", false};
    // The server may close before it has taken everything.
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    SocketOutcome outcome = readUntilClosed(fd, limit);
    close(fd);
    return outcome;
}

void Gate::open()
{
    std::lock_guard<std::mutex> lock(mutex);
    isOpen = true;
    opened.notify_all();
}

void Gate::wait()
{
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate covers an open that came before the wait and any spurious wakeup.
    opened.wait(lock, [this] { return isOpen; });
}

bool Gate::waitFor(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mutex);
    // Returns false when the gate is still closed at the limit.
    return opened.wait_for(lock, limit, [this] { return isOpen; });
}

IPCServerTest::IPCServerTest()
    : paths{directory.file("request"), directory.file("response"), directory.file("ipc"), directory.file("ipc/socket")}
{
    // The default processor echoes the request text with a prefix, so tests can match each answer
    // to its request.
    answer = [](const IPCRequest& request) { return "answer:" + request.text; };
}

IPCServerTest::~IPCServerTest()
{
    // The server stops first so that no new requests come in. The gate is opened again, because a
    // server that never started never sends its stop notice. Only then are the client threads
    // blocked on it joined.
    stopServer();
    release.open();
    for (std::thread& client : clients)
        client.join();
}

bool IPCServerTest::startServer(std::chrono::milliseconds idleTimeout)
{
    // Each request goes through process. The stop callback opens release so that an answer waiting
    // at the gate lets go when the server stops.
    server = std::make_unique<PosixIPCServer>(
        paths, [this](const IPCRequest& request) { return process(request); }, false,
        [this] { release.open(); },
        idleTimeout);
    if (!server->start())
        return false;
    // The listener binds on its own thread; it is ready once it takes a connection (which,
    // closed without a request, leaves no trace).
    return waitUntil([this] {
        const int probe = connectSocket(paths.socketPath);
        if (probe < 0)
            return false;
        close(probe);
        return true;
    });
}

void IPCServerTest::stopServer()
{
    if (!server)
        return;
    server->stop();
    // Resetting destroys the server only after stop has returned.
    server.reset();
}

std::vector<IPCRequest> IPCServerTest::requests()
{
    std::lock_guard<std::mutex> lock(mutex);
    // The list is copied under the lock because server threads append to it.
    return received;
}

bool IPCServerTest::waitForRequests(std::size_t count, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mutex);
    // Returns false when fewer than count requests arrived before the limit.
    return arrived.wait_for(lock, limit, [&] { return received.size() >= count; });
}

wxString IPCServerTest::process(const IPCRequest& request)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The request is recorded and waiters are woken before the answer is made, so
        // waitForRequests sees it even while answer blocks.
        received.push_back(request);
        arrived.notify_all();
    }
    // answer is called outside the lock, so a blocking answer never stalls requests() or later
    // recording.
    return answer(request);
}

} // namespace ipctest
