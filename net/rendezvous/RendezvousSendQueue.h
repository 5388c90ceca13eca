#pragma once
// The items waiting for a rendezvous sender thread: a packet, where it goes and the key to
// cipher it with. An item without a packet is the end marker.

#include "net/rendezvous/RendezvousPackets.h"

#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

struct RendezvousQueueItem {
    std::optional<RendezvousPacket> packet;
    sockaddr_storage destination{};
    RendezvousKey key{};

    static RendezvousQueueItem endMarker() { return {}; }
    bool isEndMarker() const { return !packet; }
};

class RendezvousSendQueue {
public:
    void push(RendezvousQueueItem item);
    void pushEndMarker() { push(RendezvousQueueItem::endMarker()); }
    // The next item, waiting while there is none.
    RendezvousQueueItem take();
    // Drops whatever is still waiting.
    void discard();

private:
    std::mutex lock;
    std::condition_variable added;
    std::deque<RendezvousQueueItem> items;
};

// The module's name for appending an item.
inline void rendezvousQueuePush(RendezvousSendQueue& queue, RendezvousQueueItem item)
{
    queue.push(std::move(item));
}
