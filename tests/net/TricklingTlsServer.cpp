/*
 * Runs a loopback server on its own thread that accepts one connection, reads the client's first
 * record, and then sends one trickle piece per period so the handshake never finishes. The
 * destructor writes to a pipe whose read end await polls beside every socket wait, so serve
 * returns before join. hello, sent and gone are atomics that the server thread writes and the
 * accessors read.
 */
#include "net/TricklingTlsServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace nettest {

namespace {

constexpr std::uint8_t kHandshakeRecord = 22;
constexpr std::uint8_t kAlertRecord = 21;
constexpr std::uint8_t kWarning = 1;
constexpr std::uint8_t kUserCanceled = 90;
constexpr int kHelloWaitMs = 10000;

} // namespace

std::vector<std::uint8_t> tricklePiece(Trickle kind, std::size_t n)
{
    // With warningAlerts every piece is the same whole record. Otherwise piece n is header byte n
    // while n is under 5, and a zero body byte after that, e.g. n=3 gives 0x30 and n=7 gives 0.
    if (kind == Trickle::warningAlerts)
        return {kAlertRecord, 3, 3, 0, 2, kWarning, kUserCanceled};
    // A record header announcing 12 KiB, then its body.
    static const std::uint8_t header[] = {kHandshakeRecord, 3, 3, 0x30, 0x00};
    return {n < sizeof header ? header[n] : std::uint8_t(0)};
}

TricklingTlsServer::TricklingTlsServer(Trickle kind, std::chrono::milliseconds period) : kind(kind), period(period)
{
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Binding to port 0 on loopback lets the kernel choose the port, and getsockname reads it
    // back. Any failed step throws before the thread starts.
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 4) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        pipe2(stopPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot set up the trickling TLS server");
    boundPort = ntohs(address.sin_port);
    thread = std::thread(&TricklingTlsServer::serve, this);
}

TricklingTlsServer::~TricklingTlsServer()
{
    const char stop = 1;
    (void)!write(stopPipe[1], &stop, 1);
    thread.join();
    ::close(listener);
    ::close(stopPipe[0]);
    ::close(stopPipe[1]);
}

bool TricklingTlsServer::await(int fd, short events, int timeoutMs, short& seen)
{
    pollfd entries[] = {{fd, events, 0}, {stopPipe[0], POLLIN, 0}};
    int ready;
    do
        ready = poll(entries, 2, timeoutMs);
    while (ready < 0 && errno == EINTR);
    seen = entries[0].revents;
    // Returns false when poll fails or the stop pipe is readable. seen is 0 when the wait timed
    // out.
    return ready >= 0 && entries[1].revents == 0;
}

bool TricklingTlsServer::readHello(int fd)
{
    std::vector<std::uint8_t> record(5);
    std::size_t have = 0;
    while (have < record.size()) {
        short seen = 0;
        if (!await(fd, POLLIN, kHelloWaitMs, seen) || seen == 0)
            return false;
        const ssize_t got = recv(fd, record.data() + have, record.size() - have, 0);
        if (got <= 0)
            return false;
        have += std::size_t(got);
        // Once the 5-byte header is in, the record grows to 5 plus the big-endian length in bytes
        // 3 and 4, e.g. 0x01,0x00 gives 261, so the loop reads the body too.
        if (have == 5)
            record.resize(5 + (std::size_t(record[3]) << 8 | record[4]));
    }
    return record[0] == kHandshakeRecord;
}

bool TricklingTlsServer::sendPiece(int fd, const std::vector<std::uint8_t>& piece)
{
    std::size_t done = 0;
    while (done < piece.size()) {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. On EAGAIN the loop waits for
        // POLLOUT with no timeout, and a stop still interrupts that wait.
        const ssize_t written = ::send(fd, piece.data() + done, piece.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written > 0) {
            done += std::size_t(written);
            continue;
        }
        if (written < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        short seen = 0;
        if (!await(fd, POLLOUT, -1, seen))
            return false;
    }
    return true;
}

void TricklingTlsServer::serve()
{
    short seen = 0;
    if (!await(listener, POLLIN, -1, seen))
        return;
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    hello = readHello(fd);
    while (hello) {
        // Whatever the client sends meanwhile (an alert of its own) is read and dropped.
        if (!await(fd, POLLIN, int(period.count()), seen))
            break;
        // A period of 0 makes poll return at once, so pieces go out without a pause. Readable data
        // is drained before the next piece is sent, and a read of 0 or an error marks the client
        // gone.
        if (seen != 0) {
            std::uint8_t drained[512];
            if (recv(fd, drained, sizeof drained, MSG_DONTWAIT) <= 0) {
                gone = true;
                break;
            }
            continue;
        }
        if (!sendPiece(fd, tricklePiece(kind, sent))) {
            gone = true;
            break;
        }
        ++sent;
    }
    ::close(fd);
}

} // namespace nettest
