/*
 * Speaks to the running client's control channels from the test process. pipeRequest writes one
 * line into the request FIFO and reads the response FIFO to its end. rawSocketRequest sends one
 * message over the Unix socket and reads until the client closes it. answersAsNobody forks a child
 * that drops to user 65534 and sends each request over a connection of its own. The child passes
 * its answers back through a pipe, one per line, and the parent splits them only after the child
 * has exited with status 0; any failure gives no answers at all.
 */
#include "ControlChannel.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// snprintf cuts a path longer than sun_path and always ends it with a NUL.
sockaddr_un socketAddress()
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", kSocketPath.c_str());
    return address;
}

// The child's part of answersAsNobody: plain system calls only, as it is a copy of a
// threaded process. Each answer goes to `out` followed by a newline.
[[noreturn]] void answerAsNobody(const std::vector<std::string>& framed, int out)
{
    // The group is dropped first, because a process that has given up root may no longer change
    // its group. Exit statuses 2 to 5 each mark a different failure; the parent only tells zero
    // from the rest.
    if (setgid(65534) != 0 || setuid(65534) != 0)
        _exit(2);
    const sockaddr_un address = socketAddress();
    // With a 10-second receive limit, a client that never answers makes read fail instead of hang,
    // which ends the child with status 4.
    const timeval limit{10, 0};
    for (const std::string& request : framed) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            write(fd, request.data(), request.size()) != ssize_t(request.size()))
            _exit(3);
        char answer[256];
        ssize_t got = 0;
        // An answer ends when the client closes the connection and read returns 0.
        while ((got = read(fd, answer, sizeof answer)) > 0) {
            if (write(out, answer, static_cast<std::size_t>(got)) != got)
                _exit(5);
        }
        if (got < 0 || write(out, "\n", 1) != 1)
            _exit(4);
        close(fd);
    }
    _exit(0);
}

// The client closes the request pipe after each read while it answers, so a write just
// after the open may find no reader (EPIPE, with SIGPIPE held back here): the line never
// reached the client and is written again, as a script would.
bool writeRequestLine(const std::string& line)
{
    // SIGPIPE is blocked for this thread only, so a write to a FIFO without a reader fails with
    // EPIPE instead of ending the test process.
    sigset_t brokenPipe;
    sigset_t previous;
    sigemptyset(&brokenPipe);
    sigaddset(&brokenPipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &brokenPipe, &previous);
    bool written = false;
    for (int attempt = 0; attempt < 20 && !written; ++attempt) {
        // Opening for writing blocks until the client opens the FIFO for reading. A failed open
        // ends the attempts.
        const int request = open(kRequestPipe.c_str(), O_WRONLY | O_CLOEXEC);
        if (request < 0)
            break;
        const ssize_t count = write(request, line.data(), line.size());
        written = count == static_cast<ssize_t>(line.size());
        EXPECT_TRUE(written || (count < 0 && errno == EPIPE)) << count << " " << errno;
        close(request);
    }
    const timespec immediately {};
    // A SIGPIPE raised while blocked stays pending. Taking it here with a zero wait keeps it from
    // arriving once the old mask is back.
    while (sigtimedwait(&brokenPipe, nullptr, &immediately) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return written;
}

} // namespace

std::string pipeRequest(const std::string& line)
{
    if (!writeRequestLine(line))
        return "<no request pipe>";
    // This open blocks until the client opens the response FIFO for writing, and the answer ends
    // when the client closes it.
    const int response = open(kResponsePipe.c_str(), O_RDONLY);
    if (response < 0)
        return "<no response pipe>";
    std::string answer;
    char buffer[256];
    ssize_t got;
    while ((got = read(response, buffer, sizeof buffer)) > 0)
        answer.append(buffer, static_cast<std::size_t>(got));
    close(response);
    return answer;
}

std::string rawSocketRequest(const std::string& bytes, bool terminate)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = socketAddress();
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return "<no connection>";
    }
    std::string message = bytes;
    // Without the 0x04 terminator the client sees an unfinished request.
    if (terminate)
        message.push_back('\x04');
    std::size_t sent = 0;
    while (sent < message.size()) {
        // MSG_NOSIGNAL turns a closed connection into an error return instead of SIGPIPE. The loop
        // then stops and reads whatever answer came.
        const ssize_t n = send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buffer[512];
    ssize_t got;
    while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0)
        answer.append(buffer, static_cast<std::size_t>(got));
    close(fd);
    return answer;
}

std::optional<std::vector<std::string>> answersAsNobody(const std::vector<std::string>& requests)
{
    std::vector<std::string> framed;
    for (const std::string& request : requests)
        framed.push_back(request + '\x04');
    int answers[2];
    if (pipe2(answers, O_CLOEXEC) != 0)
        return std::nullopt;
    const pid_t child = fork();
    if (child == 0)
        answerAsNobody(framed, answers[1]);
    // The parent closes its copy of the write end, so read sees end-of-file once the child has
    // exited.
    close(answers[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(answers[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    close(answers[0]);
    int status = 0;
    // A failed fork is caught only here: with the write end closed, the read above got end-of-file
    // at once.
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    std::vector<std::string> lines;
    // Text after the last newline is dropped, and every answer the child wrote ends in one.
    // Example: "OK\nFAILED: x\n" gives {"OK", "FAILED: x"}.
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}
