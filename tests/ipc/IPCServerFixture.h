#pragma once
// A running PosixIPCServer in a temporary directory, with a processor that records what it
// was asked, and the clients the tests talk to it with.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/PosixIPCServer.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace ipctest {

using namespace std::chrono_literals;

using testsupport::TempDir;
using testsupport::waitUntil;

// The UTF-8 bytes of a text, for comparing with the bytes on a channel.
std::string utf8(const wxString& text);

// Threads of this process, from /proc.
int threadCount();

// One request over the named pipes as a client sends it: `bytes` exactly, then the answer
// to the end of the stream. Empty when the server did not take or answer it in time.
std::optional<std::string> pipeExchange(const IPCPaths& paths, const std::string& bytes,
                                        std::chrono::milliseconds limit = 5s);

// The next answer on the answer pipe, to the end of its stream.
std::optional<std::string> readPipeAnswer(const IPCPaths& paths, std::chrono::milliseconds limit = 5s);

// Opens the request pipe for writing as a client would, waiting for the server's reader.
int openRequestPipe(const IPCPaths& paths, std::chrono::milliseconds limit = 5s);

// A raw client of the socket channel.
int connectSocket(const std::string& path);
struct SocketOutcome {
    std::string bytes; // everything received
    bool closed;       // the server ended the stream (end of file or reset) within the limit
};
SocketOutcome readUntilClosed(int fd, std::chrono::milliseconds limit = 5s);
// Connects, sends `bytes` as they are (no terminator added), reads until closed.
SocketOutcome socketExchange(const std::string& path, const std::string& bytes,
                             std::chrono::milliseconds limit = 5s);

// A one-way gate that threads wait at until it opens.
class Gate {
public:
    void open();
    void wait();
    bool waitFor(std::chrono::milliseconds limit);

private:
    std::mutex mutex;
    std::condition_variable opened;
    bool isOpen = false;
};

class IPCServerTest : public testing::Test {
protected:
    IPCServerTest();
    ~IPCServerTest() override;

    // Starts the server; the socket channel is ready when this returns true.
    bool startServer(std::chrono::milliseconds idleTimeout = PosixIPCServer::kDefaultIdleTimeout);
    void stopServer();

    // What the processor answers; by default "answer:" and the request text.
    std::function<wxString(const IPCRequest&)> answer;
    // Opened by the server's stop notice, so that a processor held here lets go at stop.
    Gate release;
    // Client threads; joined after the server has stopped.
    std::vector<std::thread> clients;

    std::vector<IPCRequest> requests();
    bool waitForRequests(std::size_t count, std::chrono::milliseconds limit = 5s);

    TempDir directory;
    IPCPaths paths;
    std::unique_ptr<PosixIPCServer> server;

private:
    wxString process(const IPCRequest& request);

    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<IPCRequest> received;
};

} // namespace ipctest
