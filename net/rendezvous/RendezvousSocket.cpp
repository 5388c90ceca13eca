#include "net/rendezvous/RendezvousSocket.h"

#include <sys/socket.h>
#include <unistd.h>

void RendezvousSocket::close()
{
    if (descriptor < 0)
        return;
    ::shutdown(descriptor, SHUT_RDWR);
    ::close(descriptor);
    descriptor = -1;
}
