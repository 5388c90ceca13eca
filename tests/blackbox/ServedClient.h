#pragma once
// qnclient-sim logged in to a fake server that runs inside the test, so that a test can
// offer, take away and remove the server's devices while the client runs, and see when each
// of the client's messages reached the server.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakeserver/DeviceModel.h"
#include "fakeserver/FakeServer.h"
#include "SimClient.h"

// Every message the server received, with the time it arrived.
class ArrivalLog final : public fakeserver::MessageHandler {
public:
    struct Arrival {
        fakeserver::Message message;
        std::chrono::steady_clock::time_point at;

        std::uint32_t address() const;
        std::string text() const; // the payload up to its first NUL
    };

    void received(fakeserver::ServerConnection& connection, const fakeserver::Message& message) override;
    // The index-th message (from 0) of the type, waiting up to 20 seconds for it.
    std::optional<Arrival> waitFor(std::uint8_t type, std::size_t index = 0);
    std::size_t count(std::uint8_t type);

private:
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<Arrival> arrivals;
};

// A fake server of the test: its devices and what it received.
struct ServedServer {
    std::shared_ptr<fakeserver::DeviceModel> model;
    std::shared_ptr<ArrivalLog> arrivals = std::make_shared<ArrivalLog>();
    std::unique_ptr<fakeserver::FakeServer> server;
};

class ServedClient {
public:
    // The server (serial `serial`, host name "fakehost") offers the devices of the specs
    // (the fake server's --device texts) from the start.
    explicit ServedClient(const std::string& serial, const std::vector<std::string>& deviceOptions = {});
    // The same with the server's hello as `hello` gives it.
    explicit ServedClient(const fakeserver::HelloFields& hello, const std::vector<std::string>& deviceOptions = {});
    ~ServedClient();
    ServedClient(const ServedClient&) = delete;
    ServedClient& operator=(const ServedClient&) = delete;

    // One more server for the client, before it starts; its devices' addresses begin with
    // `hostName`.
    ServedServer& addServer(const std::string& serial, const std::string& hostName,
                            const std::vector<std::string>& deviceOptions);
    ServedServer& addServer(const fakeserver::HelloFields& hello, const std::vector<std::string>& deviceOptions);

    // Starts the client with these lines added to its configuration file (INI groups and
    // keys), and waits until it is logged in to every server.
    void startClient(const std::string& settings = "");
    // The answer of the running client to a command sent with -t.
    std::string control(const std::string& command) const { return ::control(command); }
    void offer(const std::string& deviceOption);
    // Sends a message to the client unasked, as a server may.
    void sendToClient(const fakeserver::Message& message);

    std::string configFile() const { return client.configFile(); }
    std::string logFile() const { return client.logFile(); }
    std::string log() const { return client.log(); }
    pid_t clientPid() const { return client.pid(); }
    // For a client that ends by itself, as SimClient::waitExit.
    std::optional<int> waitClientExit(std::chrono::milliseconds timeout) { return client.waitExit(timeout); }

    TempDir dir;
    // The first server's.
    std::shared_ptr<fakeserver::DeviceModel> model;
    std::shared_ptr<ArrivalLog> arrivals;

private:
    std::vector<std::unique_ptr<ServedServer>> servers;
    SimClient client{dir};
};
