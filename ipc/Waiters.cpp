#include "ipc/Waiters.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "app/ConnectionStateBits.h"
#include "app/EventIds.h"
#include "app/EventPayloads.h"
#include "app/ThreadEvents.h"

namespace {

constexpr int kWaitSeconds = 3;

// The answer of a failed bind; nothing for the codes that are no failure of the request.
std::optional<wxString> bindFailureText(std::int32_t result)
{
    switch (result) {
    case 0:
    case 5:
    case 6:
    case 7:
        return std::nullopt;
    case 1:
        return wxString("FAILED: Error");
    case 4:
        return wxString("FAILED: Unauthorized");
    case 8:
        return wxString("FAILED: Already in use");
    default:
        return wxString("FAILED");
    }
}

// LIST REVERSE records wait for the server's list only; the others wait for a device.
bool isDeviceWaiter(const ListenFor& waiter, DeviceId device)
{
    return !waiter.useResultText && waiter.device == device;
}

// The caller holds the waiters' lock. The channel thread is woken while the record's own
// lock is held, so it cannot remove and delete the record between the update and the
// signal. A record that already completed keeps its first outcome.
template <typename Update>
void complete(ListenFor& waiter, Update update)
{
    std::lock_guard lock(waiter.lock);
    if (waiter.done)
        return;
    update(waiter);
    waiter.done = true;
    waiter.cond.notify_one();
}

// Waits with the record's lock held, 3 seconds at a time; a wake-up that brings no
// completion starts a new wait. True when the record completed, even when it did so just
// as the last wait ran out.
bool waitForCompletion(ListenFor& waiter, std::unique_lock<std::mutex>& lock)
{
    while (!waiter.done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitSeconds);
        if (waiter.cond.wait_until(lock, deadline) == std::cv_status::timeout)
            return waiter.done;
    }
    return true;
}

} // namespace

void Waiters::bindEventHandlers(bool bind)
{
    static const EventBinding<Waiters> handlers[] = {
        {EVT_DEVICE_STATE, &Waiters::handleDeviceEvent},
        {EVT_BIND_ACK, &Waiters::handleBindAck},
        {EVT_LIST_REVERSE_CLIENTS_ACK, &Waiters::handleListReverseClientsAck},
    };
    if (bind)
        events.bind(this, handlers);
    else
        events.unbind();
}

ListenFor* Waiters::addListenFor(DeviceId device, std::int32_t kind)
{
    auto waiter = std::make_unique<ListenFor>();
    waiter->device = device;
    waiter->kind = kind;
    std::lock_guard lock(waitersLock);
    waiters.push_back(std::move(waiter));
    return waiters.back().get();
}

ListenFor* Waiters::addListReverse(const wxString& serial)
{
    auto waiter = std::make_unique<ListenFor>();
    waiter->serial = serial;
    waiter->useResultText = true;
    std::lock_guard lock(waitersLock);
    waiters.push_back(std::move(waiter));
    return waiters.back().get();
}

wxString Waiters::awaitAndRemove(ListenFor* waiter, const wxString& answer)
{
    wxString outcome = answer;
    {
        std::unique_lock lock(waiter->lock);
        if (!waitForCompletion(*waiter, lock))
            outcome = wxString::Format("FAILED: API Timeout %d sec", kWaitSeconds);
        else if (waiter->useResultText)
            outcome = waiter->resultText;
        else if (!waiter->errorText.empty())
            outcome = waiter->errorText;
    }
    remove(waiter);
    return outcome;
}

void Waiters::completeAll(const wxString& text)
{
    std::lock_guard lock(waitersLock);
    for (const std::unique_ptr<ListenFor>& waiter : waiters)
        complete(*waiter, [&](ListenFor& record) {
            record.errorText = text;
            record.resultText = text;
        });
}

void Waiters::handleBindAck(wxThreadEvent& event)
{
    event.Skip();
    const std::optional<BindAckEvent> ack = payloadOf<BindAckEvent>(event);
    if (!ack)
        return;
    // A device bound while another was presented has gone back to its server: its use failed.
    const std::optional<wxString> failure = ack->released ? wxString("FAILED") : bindFailureText(ack->result);
    if (!failure)
        return;
    std::lock_guard lock(waitersLock);
    const auto first = std::find_if(waiters.begin(), waiters.end(), [&](const std::unique_ptr<ListenFor>& waiter) {
        return isDeviceWaiter(*waiter, ack->deviceId());
    });
    if (first != waiters.end())
        complete(**first, [&](ListenFor& record) { record.errorText = *failure; });
}

void Waiters::handleDeviceEvent(wxThreadEvent& event)
{
    event.Skip();
    const std::optional<DeviceEvent> device = payloadOf<DeviceEvent>(event);
    if (!device)
        return;
    const bool bound = (device->state & kDeviceBoundBit) != 0;
    const bool boundByThisClient = bound && device->connectionUUID == device->boundConnectionUUID;
    std::lock_guard lock(waitersLock);
    for (const std::unique_ptr<ListenFor>& waiter : waiters) {
        if (!isDeviceWaiter(*waiter, device->deviceId()))
            continue;
        const bool arrived = waiter->kind == ListenFor::kInUseByThisClient ? boundByThisClient : !bound;
        if (arrived)
            complete(*waiter, [](ListenFor&) {});
    }
}

void Waiters::handleListReverseClientsAck(wxThreadEvent& event)
{
    event.Skip();
    const std::optional<ListReverseClientsAckPayload> ack = payloadOf<ListReverseClientsAckPayload>(event);
    if (!ack)
        return;
    std::lock_guard lock(waitersLock);
    for (const std::unique_ptr<ListenFor>& waiter : waiters) {
        if (waiter->useResultText && waiter->serial == ack->serverSerial)
            complete(*waiter, [&](ListenFor& record) { record.resultText = ack->list; });
    }
}

void Waiters::remove(ListenFor* waiter)
{
    std::lock_guard lock(waitersLock);
    std::erase_if(waiters, [&](const std::unique_ptr<ListenFor>& record) { return record.get() == waiter; });
}
