#pragma once
// The items waiting for a rendezvous sender thread: a packet, where it goes and the key to
// cipher it with. Closing the queue ends the sender behind the items already in it.

#include "app/WaitQueue.h"
#include "net/rendezvous/RendezvousPackets.h"

#include <sys/socket.h>

struct RendezvousQueueItem {
    RendezvousPacket packet{};
    sockaddr_storage destination{};
    RendezvousKey key{};
};

using RendezvousSendQueue = WaitQueue<RendezvousQueueItem>;
