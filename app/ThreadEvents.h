#pragma once
// Posting thread events to the global event handler, and reading their payloads.
//
// Every event is a wxThreadEvent whose id is an EventId. It carries at most one of an
// integer, a text or a payload object held by value. Posting is safe from any thread and
// never runs a handler; handlers run on the main thread. Once the global handler has been
// closed (at the end of shutdown) posts are dropped instead of reaching a dead object.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <typeinfo>
#include <wx/any.h>
#include <wx/app.h>
#include <wx/event.h>
#include <wx/log.h>

#include "app/EventIds.h"

// The handler that receives every post. The application object opens it when it exists
// and closes it before it goes away.
void openEventSink(wxEvtHandler* handler);
void closeEventSink();

// Queues `event` on the global handler; returns false (and deletes the event) when the
// handler is closed.
bool queueThreadEvent(wxThreadEvent* event);

inline bool postEvent(int id)
{
    return queueThreadEvent(new wxThreadEvent(wxEVT_THREAD, id));
}

inline bool postIntEvent(int id, int value)
{
    auto* event = new wxThreadEvent(wxEVT_THREAD, id);
    event->SetInt(value);
    return queueThreadEvent(event);
}

// What an event may hold besides its content until the main thread has handled it: the
// share of a connection's receive budget that the data it carries still counts against.
// Copies of the event hold nothing. Empty for events that hold nothing.
using EventHold = std::shared_ptr<const void>;

// A new event of `id` that keeps `hold` for its lifetime.
wxThreadEvent* newThreadEvent(int id, EventHold hold);

inline bool postTextEvent(int id, const wxString& text, EventHold hold = nullptr)
{
    wxThreadEvent* event = newThreadEvent(id, std::move(hold));
    event->SetString(text.Clone()); // the event crosses threads: no shared string buffer
    return queueThreadEvent(event);
}

template <typename Payload>
bool postPayloadEvent(int id, const Payload& payload, EventHold hold = nullptr)
{
    wxThreadEvent* event = newThreadEvent(id, std::move(hold));
    event->SetPayload(payload);
    return queueThreadEvent(event);
}

namespace detail {
// wxThreadEvent keeps its payload protected; reading it through the mixin lets a handler
// test the payload's class before taking it out.
struct PayloadAccess : wxThreadEvent {
    static const wxAny& of(const wxThreadEvent& event) { return event.*(&PayloadAccess::m_payload); }
};
void reportPayloadMismatch(const wxThreadEvent& event, const std::type_info& expected);
} // namespace detail

// The payload of `event` as a copy of class `Payload`, or nothing (logged) when the event
// carries no payload or one of another class.
template <typename Payload>
std::optional<Payload> payloadOf(const wxThreadEvent& event)
{
    const wxAny& any = detail::PayloadAccess::of(event);
    if (any.IsNull() || !any.CheckType<Payload>()) {
        detail::reportPayloadMismatch(event, typeid(Payload));
        return std::nullopt;
    }
    return any.As<Payload>();
}

// True when `event` carries a payload of class `Payload`; nothing is logged.
template <typename Payload>
bool hasPayload(const wxThreadEvent& event)
{
    const wxAny& any = detail::PayloadAccess::of(event);
    return !any.IsNull() && any.CheckType<Payload>();
}

// One handler of an owner for one event id, for owners that bind a fixed table of them.
template <typename Owner>
struct EventBinding {
    int id;
    void (Owner::*handler)(wxThreadEvent&);
};

// An owner's table of handlers while it is bound on the global event handler: bind() puts
// them on in table order, unbind() takes them off, and the destructor takes off whatever is
// still on. Both run on the main thread; binding twice, or unbinding what is not bound,
// does nothing. An owner whose handlers must come off before it starts going away (while
// the global handler still exists, or before its threads stop) calls unbind() itself.
template <typename Owner>
class BoundEventTable {
public:
    BoundEventTable() = default;
    BoundEventTable(const BoundEventTable&) = delete;
    BoundEventTable& operator=(const BoundEventTable&) = delete;
    ~BoundEventTable() { unbind(); }

    // `table` outlives the binding (a static table of the owner). Without a global event
    // handler there is nothing to bind to.
    template <std::size_t N>
    void bind(Owner* owner, const EventBinding<Owner> (&table)[N])
    {
        if (target != nullptr || wxTheApp == nullptr)
            return;
        target = wxTheApp;
        this->owner = owner;
        bindings = table;
        for (const EventBinding<Owner>& binding : bindings)
            target->Bind(wxEVT_THREAD, binding.handler, owner, binding.id);
    }

    bool bound() const { return target != nullptr; }

    void unbind()
    {
        if (target == nullptr)
            return;
        for (const EventBinding<Owner>& binding : bindings)
            target->Unbind(wxEVT_THREAD, binding.handler, owner, binding.id);
        target = nullptr;
    }

private:
    wxEvtHandler* target = nullptr; // the global handler while bound
    Owner* owner = nullptr;
    std::span<const EventBinding<Owner>> bindings;
};
