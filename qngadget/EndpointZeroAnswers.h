#pragma once
// Endpoint 0's answers to the host, on a thread of their own: the data stage of a
// device-to-host request, the status stage of a request without data stage, or a stall.
//
// Raw Gadget holds each such request until the host has taken it, and a host that has given
// up its transfer (an unlinked URB) takes nothing until it sends its next request, which may
// never come. The thread that waits there is this one alone, never the driver thread, which
// goes on with every other reply and with the end of the presentation. stop() breaks the
// wait with the wake-up signal and joins the thread; answers still queued are dropped.
//
// One object per presentation; the driver thread queues, in the order the host is to see
// them. The thread takes no lock of the gadget.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/WaitQueue.h"

class RawGadgetIo;

class EndpointZeroAnswers {
public:
    // `controllerGone` is called on the thread when the controller refused an answer during a
    // bus reset: Raw Gadget takes no request of this presentation any more.
    EndpointZeroAnswers(RawGadgetIo& io, std::function<void()> controllerGone);
    ~EndpointZeroAnswers();
    EndpointZeroAnswers(const EndpointZeroAnswers&) = delete;
    EndpointZeroAnswers& operator=(const EndpointZeroAnswers&) = delete;

    // False when the thread cannot start (logged).
    bool start();
    // zeroPacket: the data is shorter than the host asked for (RawGadgetIo::ep0Write).
    void writeData(std::vector<std::uint8_t> data, bool zeroPacket);
    void finishStatusStage();
    void stall();
    // Asks the thread to end; wakeAndJoin (WakeUpSignal.h) with thread() and ended() ends it.
    void requestStop();
    std::thread& thread() { return answerThread; }
    const std::atomic<bool>& ended() const { return threadEnded; }
    // requestStop() and the wake-up, for a stopper that waits for nothing else.
    void stop();

private:
    struct Answer {
        enum class Kind { Data, StatusStage, Stall };
        Kind kind = Kind::Stall;
        std::vector<std::uint8_t> data;
        bool zeroPacket = false;
    };

    void threadRoutine();
    void give(const Answer& answer);
    void failed(int error, const std::string& action);

    RawGadgetIo& io;
    const std::function<void()> controllerGone;
    // Bounded by the host: each answer is for the one request that endpoint 0 has open.
    WaitQueue<Answer> answers;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> threadEnded{false};
    std::thread answerThread;
};
