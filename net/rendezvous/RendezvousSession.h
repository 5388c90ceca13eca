#pragma once
// The body of a rendezvous attempt's main thread, which its owner starts and joins.
//
// It registers (retrying every 10 seconds until registered or stopped), then runs a session
// on its own sender, receiver and keep-alive threads until both sides have confirmed the
// punched path, the session fails, or a stop is requested; a confirmed path goes to the
// connectionAvailable callback. The owner stops it by calling the context's stop() and
// pushing the end marker into the send queue; it ends within about a second.

#include "net/rendezvous/RendezvousContext.h"

void rendezvousMainThread(RendezvousContext& context);
