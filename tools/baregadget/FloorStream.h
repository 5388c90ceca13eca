#pragma once
// The isochronous stream of the bare gadget's setting 1: one thread writes packets of the
// source/sink pattern (byte i % 63 at byte i) to the IN endpoint, one reads the OUT
// endpoint and checks what arrives against the same pattern, each queuing its next request
// as soon as Raw Gadget has finished the one before (it holds one request per endpoint).
// Each counts what moved.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

class RawGadgetIo;

namespace baregadget {

struct DirectionCounts {
    std::uint64_t packets = 0; // requests that moved a packet (an OUT packet may be empty)
    std::uint64_t bytes = 0;
    std::uint64_t failed = 0;  // requests that ended with an error
    std::uint64_t wrong = 0;   // OUT packets off the pattern
    int lastError = 0;
};

class FloorStream {
public:
    // Starts both threads on the enabled endpoints of these handles.
    FloorStream(RawGadgetIo& io, std::uint32_t inHandle, std::uint32_t outHandle);
    // Stops the threads (their requests are taken back), after which the endpoints can be
    // disabled.
    ~FloorStream();
    FloorStream(const FloorStream&) = delete;
    FloorStream& operator=(const FloorStream&) = delete;

    // Once stopped: "bare in packets=P bytes=B failed=F" and "bare out packets=P bytes=B
    // failed=F wrong=W", each with the errno name of the last failure.
    std::string lines() const;

    void stop();

private:
    void writeIn();
    void readOut();

    RawGadgetIo& io;
    const std::uint32_t inHandle;
    const std::uint32_t outHandle;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> inEnded{false};
    std::atomic<bool> outEnded{false};
    DirectionCounts in;
    DirectionCounts out;
    std::thread inThread;
    std::thread outThread;
};

} // namespace baregadget
