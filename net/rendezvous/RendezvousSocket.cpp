/*
 * Shuts the owned socket down, then closes it; an empty holder is left alone.
 */
#include "net/rendezvous/RendezvousSocket.h"

#include <sys/socket.h>

void RendezvousSocket::close()
{
    if (!descriptor)
        return;
    ::shutdown(descriptor.get(), SHUT_RDWR);
    descriptor.reset();
}
