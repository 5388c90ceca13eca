#pragma once
// The control channels of a POSIX system: a pair of named pipes (one request at a time,
// one line each) and a Unix-domain stream socket (one request per connection, ended by
// the byte 0x04), each answered with the bare answer text up to the end of the stream.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <string>
#include <thread>

#include "ipc/IPCServer.h"
#include "ipc/StopSignal.h"
#include "app/UniqueFd.h"

class PosixIPCServer : public IPCServer {
public:
    // A connection, a pipe writer or an answer reader that shows no progress for this
    // long is given up.
    static constexpr std::chrono::milliseconds kDefaultIdleTimeout{10000};
    // Longer socket requests are refused; a pipe request is one line of at most
    // kPipeLineLimit bytes.
    static constexpr std::size_t kMaxRequestBytes = 64 * 1024;
    static constexpr std::size_t kPipeLineLimit = 1023;
    // A further connection is closed at once.
    static constexpr std::size_t kMaxSocketConnections = 32;

    PosixIPCServer(IPCPaths paths, RequestProcessor processor, bool isService,
                   StopNotice onStopping = {},
                   std::chrono::milliseconds idleTimeout = kDefaultIdleTimeout);
    ~PosixIPCServer() override;

    // Creates both named pipes and starts the pipe and socket threads. Whether the socket
    // channel works is known only to its thread.
    bool start() override;
    void stop() override;

protected:
    void connectionThreadRoutine() override;

private:
    // One accepted connection and the thread that serves it.
    struct SocketHandler {
        std::thread thread;
        std::atomic<bool> finished{false};
    };
    enum class Received { Complete, Abandoned, TooLong };

    void afLocalConnectionThreadRoutine();
    void afSocketHandlerThreadRoutine(UniqueFd socket);

    // Pipe channel.
    Received readRequestLine(int pipe, std::string& line) const;
    UniqueFd openResponsePipe() const;
    void sendPipeAnswer(const wxString& answer) const;

    // Socket channel, on the listener thread.
    bool listenOnSocket(const UniqueFd& directory, const std::string& socketName);
    void acceptConnections();
    void serveConnection(UniqueFd connection);
    void reapSocketHandlers();
    void finishSocketHandlers();

    // Socket channel, on a handler thread.
    Received receiveRequest(int connection, std::string& request) const;

    // Writes all of `bytes`, waiting while the reader is slow; returns how many went out
    // (errno says why the rest did not).
    std::size_t writeAll(int fd, const wxScopedCharBuffer& bytes, bool isSocket) const;

    const std::chrono::milliseconds idleTimeout;
    StopSignal stopSignal;
    std::thread socketThread;
    UniqueFd listenSocket; // owned by the socket thread
    std::list<SocketHandler> socketHandlers; // owned by the socket thread
};
