#pragma once
// Registration with the rendezvous server, one try: from each IPv4 interface address in turn
// (never 127.0.0.1), key exchange and registration with each of the server's addresses that
// the owner looked up, until the server accepts one.

#include "net/rendezvous/RendezvousContext.h"

// True when registered: the context then holds the socket, the server address, the session
// id, the own session key and the registration word. A stop request ends the try between
// its steps.
bool rendezvousHandshake(RendezvousContext& context);
