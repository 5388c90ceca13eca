#pragma once
// What a transport needs to know about the connection that owns it: its id for the log
// texts and the limits of its lines, the stop request of its receive loop, which direction
// has already ended, its error flag and whether it is connected. The connection owns one and hands the transport
// a pointer to it when it takes the transport over.

#include <atomic>
#include <cstdint>

#include "app/ConnectionStateBits.h"

class LogLimitSet;

struct ConnectionLink {
    std::uint16_t id = 0;
    // The rate limits of the lines that tell how the link ended (SourceLogLimits.h); set
    // before any thread starts. None: each line is written.
    LogLimitSet* lineLimits = nullptr;
    std::atomic<bool> receiveStop{false};  // set by the teardown to end the receive loop
    std::atomic<bool> receiveEnded{false}; // set by the receive thread when it ends
    std::atomic<bool> sendEnded{false};    // set by the send thread when it ends
    std::atomic<bool> errorFlag{false};    // a connect failed or an oversize message was refused
    // The connection's state word.
    std::atomic<int> state{kConnectionNew};

    // Connected or logged in.
    bool isConnected() const { return (state.load() & kConnectionConnected) != 0; }
};
