#include "app/ThreadEvents.h"

#include <cxxabi.h>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "app/Log.h"

namespace {
std::mutex sinkLock;
wxEvtHandler* sink = nullptr;

// A thread event that holds something until the queue it was posted to deletes it, once it
// has been handled; a handler's copy (Clone) is a plain thread event that holds nothing.
class HoldingThreadEvent : public wxThreadEvent {
public:
    HoldingThreadEvent(int id, EventHold hold) : wxThreadEvent(wxEVT_THREAD, id), hold(std::move(hold)) {}

private:
    EventHold hold;
};
} // namespace

wxThreadEvent* newThreadEvent(int id, EventHold hold)
{
    if (!hold)
        return new wxThreadEvent(wxEVT_THREAD, id);
    return new HoldingThreadEvent(id, std::move(hold));
}

void openEventSink(wxEvtHandler* handler)
{
    std::lock_guard<std::mutex> guard(sinkLock);
    sink = handler;
}

void closeEventSink()
{
    std::lock_guard<std::mutex> guard(sinkLock);
    sink = nullptr;
}

bool queueThreadEvent(wxThreadEvent* event)
{
    std::lock_guard<std::mutex> guard(sinkLock);
    if (sink == nullptr) {
        delete event;
        return false;
    }
    // Held while queueing so that closeEventSink cannot return while a post is still
    // reaching the handler.
    sink->QueueEvent(event);
    return true;
}

void detail::reportPayloadMismatch(const wxThreadEvent& event, const std::type_info& expected)
{
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> className(
        abi::__cxa_demangle(expected.name(), nullptr, nullptr, &status), std::free);
    QN_LOG_WARNING("Event %d (%s) does not carry a %s payload, ignored", event.GetId(),
                   eventIdName(event.GetId()), className ? className.get() : expected.name());
}
