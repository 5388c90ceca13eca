#pragma once
// The waiters of the control interface: a request whose outcome is only known when the
// server answers (USE, STOP USING, LIST REVERSE) leaves a record here, which the main
// thread's handlers of the bind acknowledgement, the device state and the reverse-client
// list complete; the channel thread of the request waits on it.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>
#include <wx/event.h>
#include <wx/string.h>

#include "app/DeviceId.h"
#include "app/ThreadEvents.h"

struct ListenFor {
    enum Kind : std::int32_t { kInUseByThisClient = 0, kReleased = 1 };

    DeviceId device;     // USE and STOP USING: the device
    wxString serial;     // LIST REVERSE: the server's serial
    wxString resultText; // LIST REVERSE: the server's list
    wxString errorText;  // a failed bind
    bool done = false;
    std::mutex lock;
    std::condition_variable cond;
    std::int32_t kind = kInUseByThisClient;
    bool useResultText = false;
};

class Waiters {
public:
    Waiters() = default;
    Waiters(const Waiters&) = delete;
    Waiters& operator=(const Waiters&) = delete;

    // Main thread: binds or unbinds the three completion handlers (ids 15, 45, 77), which
    // pass every event on.
    void bindEventHandlers(bool bind);

    // Main thread. The record stays owned here until `remove`.
    ListenFor* addListenFor(DeviceId device, std::int32_t kind);
    ListenFor* addListReverse(const wxString& serial);

    // The channel thread of the request: waits for the record, 3 seconds at a time, and
    // gives the answer it stands for ("FAILED: API Timeout 3 sec" when nothing came), then
    // removes it. `answer` is the dispatcher's first answer.
    wxString awaitAndRemove(ListenFor* waiter, const wxString& answer);

    // Completes every waiter with `text` at once; used when the service stops.
    void completeAll(const wxString& text);

private:
    void handleBindAck(wxThreadEvent& event);
    void handleDeviceEvent(wxThreadEvent& event);
    void handleListReverseClientsAck(wxThreadEvent& event);
    void remove(ListenFor* waiter);

    std::mutex waitersLock; // before a waiter's own lock, never after it
    std::vector<std::unique_ptr<ListenFor>> waiters;
    BoundEventTable<Waiters> events;
};
