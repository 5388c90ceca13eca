/*
 * Scaffolding for the device-side tests. EventRecorder binds itself on the global application
 * handler for chosen event ids, keeps a clone of each event it sees and passes the event on.
 * dispatch and waitForEvent drain the application's pending queue on the calling thread. The
 * builders make connection and device events that share one connection uuid. DeviceSide wires the
 * device components around an in-memory application, binding their handlers at construction and
 * unbinding them on destruction.
 */
#include "DeviceTestSupport.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <gtest/gtest.h>
#include <wx/app.h>

#include "app/ServerKey.h"
#include "support/WaitUntil.h"

namespace devicetest {

EventRecorder::EventRecorder(std::vector<int> ids) : boundIds(std::move(ids))
{
    // One binding per id. The destructor unbinds the same list, so boundIds must not change after
    // construction.
    for (const int id : boundIds)
        wxTheApp->Bind(wxEVT_THREAD, &EventRecorder::onEvent, this, id);
}

EventRecorder::~EventRecorder()
{
    for (const int id : boundIds)
        wxTheApp->Unbind(wxEVT_THREAD, &EventRecorder::onEvent, this, id);
}

void EventRecorder::onEvent(wxThreadEvent& event)
{
    // The event passed in belongs to the dispatcher, so a clone is kept and owned by the recorder.
    events.emplace_back(static_cast<wxThreadEvent*>(event.Clone()));
    // Skip lets the other handlers bound for this id still receive the event.
    event.Skip();
}

std::vector<int> EventRecorder::ids() const
{
    std::vector<int> order;
    for (const auto& event : events)
        order.push_back(event->GetId());
    return order;
}

std::size_t EventRecorder::count(int id) const
{
    std::size_t found = 0;
    for (const auto& event : events)
        found += event->GetId() == id ? 1 : 0;
    return found;
}

void dispatch()
{
    // Each round also runs events posted during the round before. The cap of 100 ends the loop
    // even if handlers keep posting.
    for (int round = 0; round < 100 && wxTheApp->HasPendingEvents(); ++round)
        wxTheApp->ProcessPendingEvents();
}

bool waitForEvent(const EventRecorder& recorder, int id, double seconds, std::size_t count)
{
    // For example, 1.5 seconds becomes 1500 ms, and anything under a millisecond is truncated.
    const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds));
    return testsupport::waitUntil(
        [&] {
            // Events posted from other threads reach the recorder only when the queue is processed
            // here, so each poll dispatches first.
            dispatch();
            return recorder.count(id) >= count;
        },
        timeout);
}

ConnectionEvent connectionEvent(std::uint16_t connectionId, std::int32_t state, const wxString& serial)
{
    ConnectionEvent event;
    event.connectionId = connectionId;
    event.state = state;
    event.serverSerial = serial;
    event.serverName = "server-" + serial;
    event.host = "host-" + serial;
    event.port = 7575;
    event.configuredEntry = event.host + ":7575";
    // deviceEvent fills connectionUUID with the same 0x11, which ties its devices to these
    // connections.
    event.uuid.fill(0x11);
    return event;
}

DeviceEvent deviceEvent(std::uint16_t connectionId, std::uint32_t address, std::uint8_t state, bool ours)
{
    DeviceEvent device(DeviceId{connectionId, address});
    device.state = state;
    device.idVendor = 0x046d;
    device.idProduct = 0x0001;
    device.product = wxString::Format("Product %u", unsigned(address));
    device.deviceSerial = wxString::Format("DS%u", unsigned(address));
    device.serverSerial = "SER";
    device.connectionUUID.fill(0x11);
    // A bound uuid equal to the connection's (0x11) marks the device as bound by this client,
    // while 0x22 marks another client.
    device.boundConnectionUUID.fill(ours ? 0x11 : 0x22);
    return device;
}

QualifiedAddressPayload qualified(DeviceId device)
{
    return QualifiedAddressPayload(device);
}

namespace {

wxString serialKey(const ConnectionEvent& connection)
{
    return buildServerKey(connection.serverName, connection.serverSerial, connection.interfaceName, false, false);
}

} // namespace

DeviceSide::DeviceSide()
    : records([this](const ConnectionState& record, const DeviceEvent& device) {
          autoUse.handleFreeDevice(record, device);
      }),
      autoUse(application, records, timer, serialKey),
      hooks(application),
      savedPasswords(application, [this] { return wxString((dir.path / "config.key").string()); }),
      use(DeviceUse::Context{application, records, autoUse, hooks, hookThread, savedPasswords, serialKey,
                             [this] {
                                 // The driver factory creates the driver at most once and only
                                 // while driverCanStart is set. Later calls return true without
                                 // counting another creation.
                                 if (!driverExists && driverCanStart) {
                                     ++driverCreations;
                                     driverExists = true;
                                 }
                                 return driverExists;
                             },
                             [this] { return presented; }, [this] { return admin; }, [this] { return now; }})
{
    // Events already queued are drained before binding, so none of them reaches this side's
    // handlers.
    dispatch();
    records.bindEventHandlers(true);
    use.bindEventHandlers(true);
}

DeviceSide::~DeviceSide()
{
    // The hook thread and the timer are stopped before unbinding. The final dispatch then drains
    // the queue with no handlers of this side left bound.
    hookThread.stop();
    // The hook thread's records reach this test's log target, not a later test's.
    wxLog::FlushActive();
    timer.stop();
    use.bindEventHandlers(false);
    records.bindEventHandlers(false);
    dispatch();
}

void DeviceSide::addConnection(std::uint16_t connectionId, const std::vector<DeviceEvent>& devices,
                               const wxString& serial)
{
    postPayloadEvent(EVT_CONNECTION_STATE, connectionEvent(connectionId, 3, serial));
    for (const DeviceEvent& device : devices)
        postPayloadEvent(EVT_DEVICE_STATE, device);
    dispatch();
}

// The hook thread runs in order: once a run asked for now has its next step, the earlier ones
// have ended. Its device is none that a test uses, so it joins no other run.
void DeviceSide::awaitHooks()
{
    // The flag is shared so that it outlives this call if the wait times out before the callback
    // runs.
    auto reached = std::make_shared<std::atomic<bool>>(false);
    hookThread.request({ClientHooks::Point::afterUnbind, DeviceId{0xffff, 0xffffffff}, {}, [reached] { *reached = true; }});
    EXPECT_TRUE(testsupport::waitUntil([&] { return reached->load(); }, std::chrono::seconds(30)));
    dispatch();
}

} // namespace devicetest
