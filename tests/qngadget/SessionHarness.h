#pragma once
// The client's network and protocol side against fake servers on loopback: a connection
// manager whose connections get real protocol handlers, a client driver that records what
// reaches its queue, and a recorder of the events the handlers post.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include <wx/event.h>

#include "fakeserver/FakeServer.h"
#include "net/ConnectionManager.h"
#include "net/NetTestSupport.h"
#include "qngadget/ClientDriver.h"
#include "qngadget/GadgetPlatform.h"
#include "support/NullClientDriverHost.h"
#include "support/WaitUntil.h"

class LinuxClientGadget;

namespace sessiontest {

using namespace std::chrono_literals;
constexpr auto kWait = std::chrono::milliseconds(10000);

using testsupport::pumpUntil;

// A driver whose thread keeps every queue entry it takes, in order, until its quit message.
class RecordingDriver : public ClientDriver {
public:
    explicit RecordingDriver(ClientDriverHost& host) : ClientDriver(host) {}
    ~RecordingDriver() override { stop(); }

    bool start() override;
    void stop() override;
    void onSetDebugLevel(wxThreadEvent&) override {}

    // The entries taken so far: type, device address and connection id of each.
    struct Taken {
        std::uint8_t type;
        std::uint32_t address;
        std::uint16_t connectionId;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Taken> taken() const;
    // Waits until an entry of the type has been taken.
    std::optional<Taken> waitFor(std::uint8_t type, std::chrono::milliseconds timeout = kWait) const;

private:
    void threadRoutine();

    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::vector<Taken> entries;
    std::thread thread;
};

// Keeps a copy of every event of the given ids, passing each on.
class EventRecorder {
public:
    explicit EventRecorder(std::vector<int> ids);
    ~EventRecorder();

    std::vector<wxThreadEvent> of(int id) const;
    std::size_t count(int id) const { return of(id).size(); }

private:
    void record(wxThreadEvent& event);

    std::vector<int> ids;
    std::vector<std::unique_ptr<wxThreadEvent>> events;
};

class Session : public NullClientDriverHost {
public:
    Session();
    ~Session() override;

    // Connects to a fake server whose hello gives `serial` and waits until the client has
    // logged in and the server has its ready message. Returns the connection id.
    std::uint16_t connectTo(fakeserver::FakeServer& server, const wxString& serial);
    // Creates the client driver, as the application does on first need.
    RecordingDriver& createDriver();
    // Creates this machine's client driver on the given platform instead.
    LinuxClientGadget& createGadget(GadgetPlatform platform);
    // Makes `created` the client driver, which the session then owns, and starts it.
    void install(ClientDriver* created);
    // The server side of the client's connection.
    std::shared_ptr<fakeserver::ServerConnection> serverSide(fakeserver::FakeServer& server, std::size_t index = 0);

    ConnectionManager& manager() { return *connections; }
    ClientDriverSlot& slot() { return driverSlot; }

    // ClientDriverHost: the session's connections, no device records.
    ConnectionManager* getConnectionManager() override { return connections.get(); }

    nettest::MapApplication application;

private:
    void onConnectionState(wxThreadEvent& event);
    void onShutdownComplete(wxThreadEvent& event);

    ClientDriverSlot driverSlot{nullptr};
    std::unique_ptr<ClientDriver> driver;
    std::unique_ptr<ConnectionManager> connections;
    std::map<std::uint16_t, int> states;
    bool shutDown = false;
};

// A fake server on loopback with the given handlers (the device model, say) and hello.
fakeserver::FakeServerOptions serverOptions(const std::string& serial, std::array<std::uint8_t, 3> version = {5, 0, 0});

} // namespace sessiontest
