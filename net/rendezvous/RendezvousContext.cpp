/*
 * Writes rendezvous log lines and queues a session's connect request to the rendezvous server.
 */
#include "net/rendezvous/RendezvousContext.h"

#include <cstdarg>
#include <cstdio>

void rendezvousLog(void (*log)(const char* text), const char* format, ...)
{
    if (log == nullptr)
        return;
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    // Anything longer than 1023 characters is cut off; the text always ends in a NUL.
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    log(text);
}

void rendezvousQueueConnectRequest(RendezvousContext& context)
{
    RendezvousQueueItem item;
    item.packet = buildConnectRequest(context.sessionId, context.wanted);
    item.destination = context.serverAddress;
    item.key = context.ownSessionKey;
    // sendQueue has to hold the running session's queue, and the item is moved into it.
    context.sendQueue->push(std::move(item));
}
