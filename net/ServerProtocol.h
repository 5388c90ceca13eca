#pragma once
// What a logged-in connection hands its server's messages to: the protocol above the
// connection level, built by the layer that handles devices. The connection asks the main
// thread to build one when it accepts the server's hello, feeds it every later message
// except ping answers and time requests, unbinds it when its close is requested and
// destroys it at the end of its teardown.

#include <functional>
#include <memory>

#include "net/ReceiveBudget.h"

class Connection;

class ServerProtocol {
public:
    // Ends the handling after every message queued before; the messages behind are freed.
    virtual ~ServerProtocol() = default;
    // Takes a received message over with its share of the connection's receive budget,
    // which it holds until it is done with the message (also while an event for the main
    // thread carries what the message said, or the message waits for the client driver's
    // thread); called by the connection's dispatch thread only.
    virtual void queueMessage(ReceivedMessage received) = 0;
    // Stops taking requests of the rest of the client; main thread.
    virtual void unbindEvents() = 0;
};

// Builds the protocol of a connection whose hello was accepted; main thread. May return
// none, and the connection then drops what the server sends.
using ServerProtocolFactory = std::function<std::unique_ptr<ServerProtocol>(Connection&)>;
