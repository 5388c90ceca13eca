#include "ipc/RequestProcessing.h"

#include <memory>
#include <optional>
#include <utility>

#include "app/EventIds.h"
#include "app/ThreadEvents.h"
#include "ipc/Waiters.h"

namespace {

const wxString kStoppingText = "ERROR: Service stopping";

// One request's answer as the main thread leaves it; guarded by the hand-off lock.
struct SyncClass {
    wxString response;
    bool done = false;
    ListenFor* waiter = nullptr;
};

// The payload of event 90. The record is shared: a request released by stop leaves its
// event behind in the queue, and the event must not point at a record that is gone.
class IPCRequestPayload : public wxObject {
public:
    IPCRequestPayload(std::shared_ptr<SyncClass> sync, const IPCRequest& request)
        : sync(std::move(sync)), request(request)
    {
    }

    std::shared_ptr<SyncClass> sync;
    IPCRequest request;
};

} // namespace

RequestProcessing::RequestProcessing(Dispatch dispatch, Waiters& waiters)
    : dispatch(std::move(dispatch)), waiters(waiters)
{
}

RequestProcessing::~RequestProcessing()
{
    bindEventHandlers(false);
}

wxString RequestProcessing::processRequest(const IPCRequest& request)
{
    auto sync = std::make_shared<SyncClass>();
    std::unique_lock lock(handOffLock);
    if (stopping || !postPayloadEvent(EVT_IPC_REQUEST, IPCRequestPayload(sync, request)))
        return kStoppingText;
    answered.wait(lock, [&] { return sync->done || stopping; });
    if (!sync->done)
        return kStoppingText;
    const wxString answer = sync->response;
    ListenFor* const waiter = sync->waiter;
    lock.unlock();
    // A waiter attached before stop was completed by it, so this wait ends at once.
    return waiter != nullptr ? waiters.awaitAndRemove(waiter, answer) : answer;
}

void RequestProcessing::bindEventHandlers(bool bind)
{
    static const EventBinding<RequestProcessing> handlers[] = {
        {EVT_IPC_REQUEST, &RequestProcessing::handleIPCRequest},
    };
    if (bind == events.bound())
        return;
    waiters.bindEventHandlers(bind);
    if (bind)
        events.bind(this, handlers);
    else
        events.unbind();
}

void RequestProcessing::stop()
{
    {
        std::lock_guard lock(handOffLock);
        stopping = true;
        answered.notify_all();
    }
    waiters.completeAll(kStoppingText);
}

void RequestProcessing::handleIPCRequest(wxThreadEvent& event)
{
    const std::optional<IPCRequestPayload> payload = payloadOf<IPCRequestPayload>(event);
    if (!payload)
        return;
    {
        // A request that arrives after stop has already had its answer.
        std::lock_guard lock(handOffLock);
        if (stopping)
            return;
    }
    ListenFor* waiter = nullptr;
    const wxString answer = dispatch(payload->request, waiter);
    std::lock_guard lock(handOffLock);
    payload->sync->response = answer;
    payload->sync->waiter = waiter;
    payload->sync->done = true;
    answered.notify_all();
}
