/*
 * Sends one control request over a local Unix-domain stream socket and returns the whole answer.
 * sendIPCRequestTo connects, writes the request as UTF-8 followed by a terminator byte, and reads
 * until the server closes the stream or kAnswerDeadline passes. Failures come back through `error`
 * as text naming the step, the errno value and its description. controlExitStatus maps an answer's
 * prefix to a process exit status.
 */
#include "ipc/ControlClient.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "app/PollTimeout.h"
#include "app/SystemErrorText.h"
#include "app/UniqueFd.h"
#include "ipc/IPCPaths.h"

namespace {

// Sent after the request text so that the end of the request is marked within the stream.
constexpr char kRequestTerminator = 0x04;
constexpr std::size_t kReceiveBlock = 512;

wxString systemError(const char* format)
{
    // errno is copied before anything else runs, so the number and its description come from the
    // same failure.
    int error = errno;
    return wxString::Format(format, static_cast<unsigned long>(error), systemErrorText(error));
}

bool connectTo(int fd, const char* socketPath)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The zero-initialised address together with the size-minus-one copy keeps sun_path
    // terminated; a longer path is cut short.
    std::strncpy(address.sun_path, socketPath, sizeof address.sun_path - 1);
    return connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// Connecting and sending wait at most this long for room at the server as well.
void limitSendWait(int fd)
{
    timeval limit {};
    // Only whole seconds of the deadline are applied; tv_usec stays 0.
    limit.tv_sec = kAnswerDeadline.count();
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// Reads until the server closes the stream, at most kAnswerDeadline. False on a receive
// error other than an interruption, or when the time is up, with `error` set.
bool receiveAll(int fd, std::string& bytes, wxString& error)
{
    const auto deadline = std::chrono::steady_clock::now() + kAnswerDeadline;
    char block[kReceiveBlock];
    for (;;) {
        const int timeout = pollTimeoutUntil(deadline);
        pollfd readable{fd, POLLIN, 0};
        // A deadline already passed counts as a timeout without polling.
        const int ready = timeout > 0 ? poll(&readable, 1, timeout) : 0;
        if (ready == 0) {
            error = wxString::Format("IPC AF_UNIX client read error: no answer within %d seconds",
                                     int(kAnswerDeadline.count()));
            return false;
        }
        // A poll failure goes the same way as a receive failure, so an interrupted poll retries
        // too.
        const ssize_t received = ready < 0 ? -1 : recv(fd, block, sizeof block, 0);
        if (received < 0) {
            if (errno == EINTR)
                continue;
            error = systemError("IPC AF_UNIX client read error %lu (%s)");
            return false;
        }
        // An orderly close by the server marks the answer as complete.
        if (received == 0)
            return true;
        bytes.append(block, static_cast<std::size_t>(received));
    }
}

} // namespace

bool sendIPCRequestTo(const char* socketPath, const wxString& request, wxString& answer,
                      wxString& error)
{
    const UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM, 0));
    if (!socket) {
        error = systemError("IPC client AF_UNIX socket error %lu (%s)");
        return false;
    }
    limitSendWait(socket.get());
    if (!connectTo(socket.get(), socketPath)) {
        error = systemError("IPC client AF_UNIX connect error %lu (%s). Make sure the client is "
                            "already running before calling the IPC");
        return false;
    }

    const wxScopedCharBuffer utf8 = request.utf8_str();
    // MSG_NOSIGNAL keeps a peer that has gone away from raising SIGPIPE; a short write is treated
    // as a failure.
    ssize_t sent = send(socket.get(), utf8.data(), utf8.length(), MSG_NOSIGNAL);
    if (sent < 0 || static_cast<std::size_t>(sent) < utf8.length()) {
        error = systemError("IPC AF_UNIX client write error %lu (%s)");
        return false;
    }
    if (send(socket.get(), &kRequestTerminator, 1, MSG_NOSIGNAL) != 1) {
        error = systemError("IPC AF_UNIX client writing delim error %lu (%s)");
        return false;
    }

    std::string bytes;
    if (!receiveAll(socket.get(), bytes, error))
        return false;
    // The bytes are decoded only once all have arrived, so a multibyte character split across
    // blocks stays intact.
    answer = wxString::FromUTF8(bytes.data(), bytes.size());
    return true;
}

bool sendIPCRequest(const wxString& request, wxString& answer, wxString& error)
{
    return sendIPCRequestTo(kIpcSocketPath, request, answer, error);
}

int controlExitStatus(const wxString& answer)
{
    // For example "FAILED: Too many configured servers" gives 1 and "ERROR: Permission denied"
    // gives 2; OK, reports and the empty answer give 0.
    if (answer.StartsWith("FAILED"))
        return 1;
    if (answer.StartsWith("ERROR"))
        return 2;
    return 0;
}
