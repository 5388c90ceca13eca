#pragma once
// Running the client executables as separate processes in tests, and the small things
// such tests need besides temporary directories and waiting: files, and a stand-in for a
// running client's control socket.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "support/TempDir.h"
#include "support/WaitUntil.h"

using namespace std::chrono_literals;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::waitUntil;
using testsupport::writeFile;

bool fileExists(const std::string& path);
bool contains(const std::string& text, const std::string& part);
// How many threads the process `pid` has now; 0 when it is gone.
std::size_t threadsOf(pid_t pid);
// How many descriptors the process `pid` has open now; 0 when it is gone.
std::size_t descriptorsOf(pid_t pid);

// One started program with its standard output and error captured in files.
class ClientProcess {
public:
    // argv[0] is the program; a non-empty `asUser` (a numeric id) runs it through setpriv as
    // that user and group.
    explicit ClientProcess(std::vector<std::string> argv, const std::string& asUser = "");
    ~ClientProcess();

    // Does nothing once the process has been seen to end: its id may belong to another by then.
    void signal(int number) const;
    // The exit status, or nothing when the process has not ended within `timeout`
    // (a death by a signal gives 128 + the signal); asked again, the same status.
    std::optional<int> waitExit(std::chrono::milliseconds timeout = 20s);
    std::string out() const { return readFile(outPath); }
    std::string err() const { return readFile(errPath); }

    pid_t pid = -1;

private:
    TempDir outputs;
    std::string outPath;
    std::string errPath;
    std::optional<int> exitStatus;
};

struct RunResult {
    int status;
    std::string out;
    std::string err;
};

// Runs a program to its end; fails the test when it does not end within 20 seconds.
RunResult runProgram(const std::vector<std::string>& argv, const std::string& asUser = "");

// Stands in for a running client at the fixed control socket path: answers each request
// with `answer(request)` and records the requests.
class FakeControlSocket {
public:
    explicit FakeControlSocket(std::function<std::string(const std::string&)> answer);
    ~FakeControlSocket();
    std::vector<std::string> requests();

private:
    void serve();

    std::function<std::string(const std::string&)> answer;
    int listener = -1;
    int stopPipe[2] = {-1, -1};
    std::mutex lock;
    std::vector<std::string> received;
    std::thread thread;
};

// A CA ("ca.pem") and a server certificate and key ("server.pem", "server.key") signed by it,
// made with openssl in `dir`, with `commonName` as the server's common name; false when
// openssl failed.
bool makeCertificates(const TempDir& dir, const std::string& commonName);

// A TCP port on loopback that nothing listens on just now.
int freeLoopbackPort();

// The port that a running fake server printed for `kind` ("tcp" or "tls"); 0 while it has not.
int printedPort(const ClientProcess& server, const std::string& kind = "tcp");
