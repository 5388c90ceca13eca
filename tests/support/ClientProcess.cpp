/*
 * Test helpers around child processes and sockets. ClientProcess forks a program with standard
 * input from /dev/null and its output and error in files of its own temporary directory, waits for
 * it by polling waitpid, and kills it on destruction if it was never reaped. FakeControlSocket
 * listens on a Unix socket at a fixed path and serves one connection at a time on a background
 * thread, recording each request and replying with the supplied answer; a byte on a pipe ends that
 * thread. The remaining functions count /proc entries, parse printed ports, make test certificates
 * with openssl and pick a free loopback port.
 */
#include "ClientProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

bool fileExists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

namespace {

// The entries of the process's directory `what` in /proc.
std::size_t procEntriesOf(pid_t pid, const char* what)
{
    std::size_t count = 0;
    std::error_code error;
    // A directory that cannot be opened sets error and ends the loop with a count of 0, and
    // increment(error) stops on a failure midway without throwing.
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/" + what, error), end;
         !error && it != end; it.increment(error))
        ++count;
    return count;
}

} // namespace

std::size_t threadsOf(pid_t pid)
{
    return procEntriesOf(pid, "task");
}

std::size_t descriptorsOf(pid_t pid)
{
    return procEntriesOf(pid, "fd");
}

ClientProcess::ClientProcess(std::vector<std::string> argv, const std::string& asUser)
    : outPath(outputs.file("stdout")), errPath(outputs.file("stderr"))
{
    // The program then runs after "--"; for example {"prog"} with "1000" becomes setpriv
    // --reuid=1000 --regid=1000 --clear-groups -- prog.
    if (!asUser.empty())
        argv.insert(argv.begin(), {"setpriv", "--reuid=" + asUser, "--regid=" + asUser,
                                   "--clear-groups", "--"});
    // args points into argv's strings, so argv must live until the exec; the trailing null ends
    // the list execvp expects.
    std::vector<char*> args;
    for (auto& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);

    // The parent returns at once with pid set; a failed fork leaves pid at -1, which the
    // destructor skips.
    pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execvp(args[0], args.data());
        // Reached only when execvp fails, so waitExit then reports 127; _exit skips the atexit
        // handlers and stdio buffers copied from the parent.
        _exit(127);
    }
}

ClientProcess::~ClientProcess()
{
    // Once waitExit has stored a status the child is reaped and its id may be reused, so it is not
    // killed.
    if (!exitStatus && pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

void ClientProcess::signal(int number) const
{
    if (!exitStatus)
        kill(pid, number);
}

std::optional<int> ClientProcess::waitExit(std::chrono::milliseconds timeout)
{
    if (exitStatus)
        return exitStatus;
    int status = 0;
    bool ended = waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout);
    if (!ended)
        return std::nullopt;
    // For example exit(3) gives 3 and a SIGKILL (9) gives 137; the status is stored so later calls
    // return it without waiting.
    exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exitStatus;
}

RunResult runProgram(const std::vector<std::string>& argv, const std::string& asUser)
{
    ClientProcess process(argv, asUser);
    auto status = process.waitExit();
    // A process still running here is reported with status -1 and killed by the destructor.
    EXPECT_TRUE(status.has_value()) << argv[0] << " did not end";
    return {status.value_or(-1), process.out(), process.err()};
}

FakeControlSocket::FakeControlSocket(std::function<std::string(const std::string&)> answerFor)
    : answer(std::move(answerFor))
{
    // A stale socket file is removed first because bind fails on an existing path; chmod 0777 lets
    // processes running as another user connect.
    mkdir("/tmp/qnclient_ipc", 0755);
    unlink("/tmp/qnclient_ipc/socket");
    listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", "/tmp/qnclient_ipc/socket");
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 8) != 0)
        ADD_FAILURE() << "cannot listen on the control socket: " << std::strerror(errno);
    chmod("/tmp/qnclient_ipc/socket", 0777);
    if (pipe2(stopPipe, O_CLOEXEC) != 0)
        ADD_FAILURE() << "pipe failed";
    thread = std::thread([this] { serve(); });
}

FakeControlSocket::~FakeControlSocket()
{
    char byte = 'q';
    // Any byte on the pipe ends serve(); the join must come before closing the descriptors serve()
    // polls.
    ssize_t ignored = write(stopPipe[1], &byte, 1);
    (void)ignored;
    thread.join();
    close(listener);
    close(stopPipe[0]);
    close(stopPipe[1]);
    unlink("/tmp/qnclient_ipc/socket");
}

std::vector<std::string> FakeControlSocket::requests()
{
    std::lock_guard<std::mutex> guard(lock);
    return received;
}

void FakeControlSocket::serve()
{
    for (;;) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
        // A failed poll, such as one interrupted by a signal, is simply retried.
        if (poll(fds, 2, -1) < 0)
            continue;
        // The stop pipe is checked before accepting, so a pending stop wins over a waiting client.
        if (fds[1].revents != 0)
            return;
        int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        std::string request;
        char byte = 0;
        // A request ends at byte 0x04 or when the peer closes or errors, and the terminator is not
        // kept.
        while (read(connection, &byte, 1) == 1 && byte != 0x04)
            request += byte;
        {
            std::lock_guard<std::mutex> guard(lock);
            received.push_back(request);
        }
        const std::string reply = answer(request);
        // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE in the test
        // process.
        send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
        close(connection);
    }
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

int printedPort(const ClientProcess& server, const std::string& kind)
{
    std::istringstream out(server.out());
    std::string word, address;
    int port = 0;
    while (out >> word >> address >> port)
        if (word == kind)
            return port;
    return 0;
}

bool makeCertificates(const TempDir& dir, const std::string& commonName)
{
    const std::string commands =
        "cd '" + dir.path.string() + "' && "
        "openssl ecparam -name prime256v1 -genkey -noout -out ca.key && "
        "openssl req -x509 -new -key ca.key -subj /CN=test-ca -days 2 -out ca.pem && "
        "openssl ecparam -name prime256v1 -genkey -noout -out server.key && "
        "openssl req -new -key server.key -subj /CN=" + commonName + " -out server.csr && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-out server.pem 2>/dev/null";
    // The steps are joined with &&, so the first failing command ends the chain and system returns
    // nonzero.
    return std::system(commands.c_str()) == 0;
}

int freeLoopbackPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Binding to port 0 lets the kernel choose a free port, read back through getsockname; the
    // socket is closed before returning, so the port is only known free at that moment.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}
