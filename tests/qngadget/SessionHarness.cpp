/*
 * Builds the session harness. A recording driver's thread drains the client driver's queue into a
 * list. An event recorder copies wx thread events of chosen ids. A Session owns a connection
 * manager whose connections get protocol handlers and, once one is installed, a client driver. The
 * session's own handlers keep the latest connection state per id, which connectTo pumps events on,
 * and note when shutdown completes, which the destructor waits for before tearing down.
 */
#include "qngadget/SessionHarness.h"

#include <gtest/gtest.h>
#include <wx/app.h>

#include "app/EventIds.h"
#include "app/EventPayloads.h"
#include "app/ThreadEvents.h"
#include "net/TCPTransport.h"
#include "qngadget/LinuxClientGadget.h"
#include "net/MessageCatalogue.h"
#include "qngadget/ProtocolHandler.h"

namespace sessiontest {

bool RecordingDriver::start()
{
    // The thread starts at once and start always reports success; the destructor's stop() joins it
    // before the thread object goes away.
    thread = std::thread(&RecordingDriver::threadRoutine, this);
    return true;
}

void RecordingDriver::stop()
{
    // Lets a second stop, or a stop before start, return without joining.
    if (!thread.joinable())
        return;
    // The quit entry wakes the blocking take, so the routine returns and the join can finish.
    driverTxQuit();
    thread.join();
}

void RecordingDriver::threadRoutine()
{
    // The loop ends when the take yields nothing or on the quit entry, which is not recorded.
    while (std::optional<DriverQueueEntry> entry = driverTxBlockingTake()) {
        if (entry->message.type() == MSG_DRIVER_QUIT)
            return;
        const Message& message = entry->message;
        std::lock_guard<std::mutex> guard(lock);
        // The payload bytes are copied because the queue entry is a local that ends with this
        // iteration.
        entries.push_back({message.type(), message.deviceAddress(), entry->connectionId,
                           std::vector<std::uint8_t>(message.data(), message.data() + message.size())});
        // Wakes every waitFor so that each rescans the list.
        changed.notify_all();
    }
}

std::vector<RecordingDriver::Taken> RecordingDriver::taken() const
{
    std::lock_guard<std::mutex> guard(lock);
    // A copy, so callers read it while the driver thread keeps appending.
    return entries;
}

std::optional<RecordingDriver::Taken> RecordingDriver::waitFor(std::uint8_t type, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> guard(lock);
    std::optional<Taken> found;
    // The predicate scans the whole list on each wake, so an entry taken before the call also
    // counts. The first match in taking order is returned, and nothing on timeout.
    changed.wait_for(guard, timeout, [&] {
        for (const Taken& entry : entries) {
            if (entry.type == type) {
                found = entry;
                return true;
            }
        }
        return false;
    });
    return found;
}

EventRecorder::EventRecorder(std::vector<int> idsIn) : ids(std::move(idsIn))
{
    for (int id : ids)
        wxTheApp->Bind(wxEVT_THREAD, &EventRecorder::record, this, id);
}

EventRecorder::~EventRecorder()
{
    for (int id : ids)
        wxTheApp->Unbind(wxEVT_THREAD, &EventRecorder::record, this, id);
}

void EventRecorder::record(wxThreadEvent& event)
{
    // Skip lets other handlers bound to the same id still get the event.
    event.Skip();
    // The event is only lent for the call, so a clone is kept and owned here.
    events.push_back(std::unique_ptr<wxThreadEvent>(static_cast<wxThreadEvent*>(event.Clone())));
}

std::vector<wxThreadEvent> EventRecorder::of(int id) const
{
    std::vector<wxThreadEvent> found;
    for (const auto& event : events) {
        if (event->GetId() == id)
            found.push_back(*event);
    }
    return found;
}

Session::Session()
{
    wxTheApp->Bind(wxEVT_THREAD, &Session::onConnectionState, this, EVT_CONNECTION_STATE);
    wxTheApp->Bind(wxEVT_THREAD, &Session::onShutdownComplete, this, EVT_APP_SHUTDOWN_COMPLETE);
    // The handlers are bound before the manager exists, so its first state events are already
    // caught.
    connections = std::make_unique<ConnectionManager>(&application, ProtocolHandler::factory(driverSlot));
}

// The network side shuts down as the application does it: the connections go, then the
// driver.
Session::~Session()
{
    postEvent(EVT_SHUTDOWN_LOOKUPS);
    // Waits for the shutdown-complete event before the manager is destroyed.
    EXPECT_TRUE(pumpUntil([this] { return shutDown; }));
    connections.reset();
    if (driver) {
        // Handlers go first, then the thread. The slot is emptied before the driver is deleted, so
        // nothing reading the slot finds a deleted driver.
        driver->unbindAll();
        driver->stop();
        driverSlot = nullptr;
        driver.reset();
    }
    wxTheApp->Unbind(wxEVT_THREAD, &Session::onConnectionState, this, EVT_CONNECTION_STATE);
    wxTheApp->Unbind(wxEVT_THREAD, &Session::onShutdownComplete, this, EVT_APP_SHUTDOWN_COMPLETE);
}

void Session::onShutdownComplete(wxThreadEvent& event)
{
    event.Skip();
    shutDown = true;
}

void Session::onConnectionState(wxThreadEvent& event)
{
    event.Skip();
    // Events without a connection payload change nothing; a later state for an id replaces the
    // earlier one.
    if (auto state = payloadOf<ConnectionEvent>(event))
        states[state->connectionId] = state->state;
}

std::uint16_t Session::connectTo(fakeserver::FakeServer& server, const wxString& serial)
{
    LookupStateChangePayload found;
    found.transport = std::make_shared<std::unique_ptr<Transport>>(
        new TCPTransport(&application, "127.0.0.1", server.tcpPort(), false));
    found.name = serial;
    postPayloadEvent(EVT_LOOKUP_SERVER_FOUND, found);
    std::uint16_t id = 0;
    EXPECT_TRUE(pumpUntil([&] {
        for (const auto& [connectionId, state] : states) {
            // Waits for a connection in state 3 whose server serial matches; if several match, the
            // highest id wins. A failed wait leaves the id at 0.
            if (state == 3 && connections->getServerSerial(connectionId) == serial)
                id = connectionId;
        }
        return id != 0;
    }));
    // The server has taken the client's ready message once its connection shows it.
    EXPECT_TRUE(pumpUntil([&] {
        for (const auto& side : server.connections()) {
            if (side->log().count(MSG_CLIENT_READY) > 0)
                return true;
        }
        return false;
    }));
    return id;
}

RecordingDriver& Session::createDriver()
{
    auto* recording = new RecordingDriver(*this);
    // install takes ownership; the reference holds until another install or the session's end.
    install(recording);
    return *recording;
}

LinuxClientGadget& Session::createGadget(GadgetPlatform platform)
{
    auto* gadget = new LinuxClientGadget(*this, std::move(platform));
    install(gadget);
    return *gadget;
}

void Session::install(ClientDriver* created)
{
    driver.reset(created);
    // Bound, then published in the slot, then started, so the protocol handlers find a bound
    // driver before its thread runs.
    driver->bindAll();
    driverSlot = driver.get();
    driver->start();
}

std::shared_ptr<fakeserver::ServerConnection> Session::serverSide(fakeserver::FakeServer& server, std::size_t index)
{
    // Blocks up to kWait for the server's index-th accepted connection.
    return server.waitForConnection(kWait, index);
}

fakeserver::FakeServerOptions serverOptions(const std::string& serial, std::array<std::uint8_t, 3> version)
{
    fakeserver::FakeServerOptions options;
    options.behaviour.hello.serial = serial;
    options.behaviour.hello.name = "Hub " + serial;
    options.behaviour.hello.version = version;
    // The uuid bytes count up from the serial's length: for "ABC" they run 3, 4, 5 and on, so
    // serials of different lengths give different uuids.
    for (std::size_t i = 0; i < options.behaviour.hello.uuid.size(); ++i)
        options.behaviour.hello.uuid[i] = static_cast<std::uint8_t>(serial.size() + i);
    return options;
}

} // namespace sessiontest
