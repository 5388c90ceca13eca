/*
 * A mutex-guarded deque that the sender blocks on in take() until another thread pushes an item.
 */
#include "net/rendezvous/RendezvousSendQueue.h"

void RendezvousSendQueue::push(RendezvousQueueItem item)
{
    std::lock_guard guard(lock);
    items.push_back(std::move(item));
    // Only the push that ends an empty wait wakes the taker.
    if (items.size() == 1)
        added.notify_one();
}

RendezvousQueueItem RendezvousSendQueue::take()
{
    std::unique_lock guard(lock);
    added.wait(guard, [this] { return !items.empty(); });
    RendezvousQueueItem item = std::move(items.front());
    items.pop_front();
    return item;
}

void RendezvousSendQueue::discard()
{
    std::lock_guard guard(lock);
    items.clear();
}
