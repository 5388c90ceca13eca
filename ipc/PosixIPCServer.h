#pragma once
// The control channels of a POSIX system: a pair of named pipes (a request a line, answered
// one at a time) and a Unix-domain stream socket (one request per connection, ended by
// the byte 0x04), each answered with the bare answer text up to the end of the stream.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "app/LogRateLimit.h"
#include "app/PlaceShares.h"
#include "app/UniqueFd.h"
#include "ipc/IPCServer.h"

class PosixIPCServer : public IPCServer {
public:
    // A socket request must arrive whole within this time of its connection's accept; an
    // answer reader that takes nothing for this long is given up.
    static constexpr std::chrono::milliseconds kDefaultIdleTimeout{10000};
    // Longer socket requests are refused; a pipe request is one line of at most
    // kPipeLineLimit bytes. The request pipe is read kPipeReadBytes (what a pipe holds) at a
    // time; the lines of one read are its requests, and what follows its last line end is
    // dropped, never joined to the next read.
    static constexpr std::size_t kMaxRequestBytes = 64 * 1024;
    static constexpr std::size_t kPipeLineLimit = 1023;
    static constexpr std::size_t kPipeReadBytes = 64 * 1024;
    // Connections served at once. One user other than root and the service's own holds at
    // most kMaxConnectionsPerUser of them, and all such users together leave
    // kPrivilegedReserve free, so that no one else can keep root out. A connection beyond
    // its share is closed at once.
    static constexpr std::size_t kMaxSocketConnections = 32;
    static constexpr std::size_t kMaxConnectionsPerUser = 8;
    static constexpr std::size_t kPrivilegedReserve = 8;
    static constexpr PlaceLimits kSocketPlaces{kMaxSocketConnections, kMaxSocketConnections - kPrivilegedReserve,
                                               kMaxConnectionsPerUser};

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
    // Who is at the other end of a connection, as its credentials say.
    struct Peer {
        uid_t uid;
        bool privileged; // root or the service's own user
    };
    // One accepted connection and the thread that serves it.
    struct SocketHandler {
        explicit SocketHandler(Peer peer) : peer(peer) {}
        const Peer peer;
        std::thread thread;
        std::atomic<bool> finished{false};
    };
    using Deadline = std::chrono::steady_clock::time_point;
    enum class Received { Complete, Abandoned, TooLong };

    void afLocalConnectionThreadRoutine();
    void afSocketHandlerThreadRoutine(UniqueFd socket, Peer peer, Deadline deadline);

    // Pipe channel.
    ssize_t readRequestPipe(int pipe, std::vector<char>& buffer) const;
    void answerRequestLines(std::string_view lines) const;
    UniqueFd openResponsePipe() const;
    void sendPipeAnswer(const wxString& answer) const;

    // Socket channel, on the listener thread.
    bool listenOnSocket(const UniqueFd& directory, const std::string& socketName);
    void acceptConnections();
    void serveConnection(UniqueFd connection);
    static Peer peerOf(int connection);
    PlacesHeld placesHeldBy(const Peer& peer) const;
    void reapSocketHandlers();
    void finishSocketHandlers();

    // Socket channel, on a handler thread.
    Received receiveRequest(int connection, Deadline deadline, std::string& request) const;

    // Writes all of `bytes`, waiting while the reader is slow; returns how many went out
    // (errno says why the rest did not).
    std::size_t writeAll(int fd, const wxScopedCharBuffer& bytes, bool isSocket) const;

    const std::chrono::milliseconds idleTimeout;
    // What local users' requests make the server log, each kind at most once a second; the
    // pipe thread and the socket handlers share them (logging is no change of the server).
    mutable LogRateLimit abandonedPipeLines{"Request-pipe lines abandoned"};
    mutable LogRateLimit refusedRequests{"Socket requests refused"};
    mutable LogRateLimit undeliveredAnswers{"Answers not delivered"};
    std::thread socketThread;
    UniqueFd listenSocket; // owned by the socket thread
    std::list<SocketHandler> socketHandlers; // owned by the socket thread
};
