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

#include "app/BurstNotice.h"
#include "app/LogRateLimit.h"
#include "app/PlaceShares.h"
#include "app/UniqueFd.h"
#include "ipc/IPCServer.h"
#include "ipc/PipeRead.h"

class PosixIPCServer : public IPCServer {
public:
    // A socket request must arrive whole within this time of its connection's accept, and
    // its answer be taken within this time of its start. The answers of one read of the
    // request pipe must all be taken within this time of the read; once one finds no reader
    // by then, the read's remaining requests are dropped.
    static constexpr std::chrono::milliseconds kDefaultIdleTimeout{10000};
    // Longer socket requests are refused. The request pipe is read kPipeReadBytes (what a
    // pipe holds) at a time; the lines of one read are its requests (ipc/PipeRead.h), and
    // what follows its last line end is dropped, never joined to the next read.
    static constexpr std::size_t kMaxRequestBytes = 64 * 1024;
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
    void answerRequests(const std::vector<std::string>& requests, Deadline deadline) const;
    UniqueFd openResponsePipe(Deadline deadline) const;
    // False when no reader opened the answer pipe by the deadline.
    bool sendPipeAnswer(const wxString& answer, Deadline deadline) const;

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

    // Writes all of `bytes`, waiting while the reader is slow, until `deadline` or the
    // server's stop at most: 0, or the error that ended it (ETIMEDOUT at the deadline,
    // ECANCELED at the stop); `written` tells how many went out.
    int writeAll(int fd, std::string_view bytes, bool isSocket, Deadline deadline, std::size_t& written) const;

    const std::chrono::milliseconds idleTimeout;
    // What local users' requests make the server log, each kind at most once a second; the
    // pipe thread and the socket handlers share them (logging is no change of the server).
    mutable LogRateLimit abandonedPipeLines{"Request-pipe lines abandoned", wxLOG_Message};
    mutable LogRateLimit refusedRequests{"Socket requests refused", wxLOG_Message};
    mutable LogRateLimit undeliveredAnswers{"Answers not delivered", wxLOG_Message};
    std::thread socketThread;
    UniqueFd listenSocket; // owned by the socket thread
    BurstNotice handlerThreadShortage; // owned by the socket thread
    std::list<SocketHandler> socketHandlers; // owned by the socket thread
};
