#pragma once
// qnclient-sim as the black-box tests run it, and the commands a user sends it with -t.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/ClientProcess.h"

// The line the client logs once its control interface takes commands.
inline const std::string kControlReady = "IPC available at /tmp/qnclient";

// The running client's answer to `command`, as the control mode printed it without the line
// end that printing adds; `asUser` as for runProgram.
RunResult controlResult(const std::string& command, const std::string& asUser = "");
// Only the printed answer.
std::string control(const std::string& command);

// qnclient-sim with its configuration and log file in a test's directory. Stopped with
// SIGTERM, it must end with status 0.
class SimClient {
public:
    explicit SimClient(const TempDir& dir) : dir(dir) {}
    ~SimClient() { stop(); }
    SimClient(const SimClient&) = delete;
    SimClient& operator=(const SimClient&) = delete;

    // Starts the client with `switches` before its configuration and log file options.
    void start(const std::vector<std::string>& switches = {"-e"});
    // Sends SIGTERM and expects a clean end; nothing when the client is not running.
    void stop();
    // For a client that ends by itself: its exit status, or nothing when it has not ended
    // within `timeout`.
    std::optional<int> waitExit(std::chrono::milliseconds timeout);
    bool running() const { return process != nullptr; }
    pid_t pid() const { return process ? process->pid : -1; }

    std::string configFile() const { return dir.file("client.ini"); }
    std::string logFile() const { return dir.file("client.log"); }
    std::string log() const { return readFile(logFile()); }
    // Waits until the log holds `text`.
    bool logged(const std::string& text, std::chrono::milliseconds timeout = 10s) const;

private:
    const TempDir& dir;
    std::unique_ptr<ClientProcess> process;
};
