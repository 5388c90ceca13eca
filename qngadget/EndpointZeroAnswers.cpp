/*
 * Runs one thread that gives queued answers to endpoint 0 in the order they were queued:
 * writeData, finishStatusStage and stall only push onto the queue, and the thread blocks in the
 * matching RawGadgetIo call. requestStop sets stopRequested and closes the queue so that take
 * returns none, and stop adds the wake-up and the join.
 */
#include "qngadget/EndpointZeroAnswers.h"

#include <cerrno>
#include <string>

#include "app/Log.h"
#include "app/SystemErrorText.h"
#include "app/ThreadStart.h"
#include "app/ThreadStartFailure.h"
#include "qngadget/RawGadgetIo.h"
#include "qngadget/WakeUpSignal.h"

EndpointZeroAnswers::EndpointZeroAnswers(RawGadgetIo& io, std::function<void()> controllerGone)
    : io(io), controllerGone(std::move(controllerGone))
{
}

EndpointZeroAnswers::~EndpointZeroAnswers()
{
    // Joins the thread before io, the queue and the callback that it uses go away.
    stop();
}

bool EndpointZeroAnswers::start()
{
    const int error = startThread(answerThread, &EndpointZeroAnswers::threadRoutine, this);
    if (error != 0)
        logThreadStartFailure("endpoint 0 answers", error);
    return error == 0;
}

void EndpointZeroAnswers::writeData(std::vector<std::uint8_t> data, bool zeroPacket)
{
    answers.push({Answer::Kind::Data, std::move(data), zeroPacket});
}

void EndpointZeroAnswers::finishStatusStage()
{
    answers.push({Answer::Kind::StatusStage, {}, false});
}

void EndpointZeroAnswers::stall()
{
    answers.push({Answer::Kind::Stall, {}, false});
}

void EndpointZeroAnswers::requestStop()
{
    stopRequested = true;
    answers.close();
}

void EndpointZeroAnswers::stop()
{
    requestStop();
    wakeAndJoin(answerThread, threadEnded);
}

void EndpointZeroAnswers::threadRoutine()
{
    // A failure is only logged; the thread still goes on to take answers.
    if (!installWakeUpHandler()) {
        const int error = errno;
        QN_LOG_ERROR("Error %d setting sigusr1 for the ep0 answer thread, %s", error, systemErrorText(error));
    }
    while (!stopRequested) {
        const std::optional<Answer> answer = answers.take();
        if (!answer)
            break;
        give(*answer);
    }
    threadEnded = true;
}

void EndpointZeroAnswers::give(const Answer& answer)
{
    switch (answer.kind) {
    case Answer::Kind::Data: {
        const auto length = static_cast<std::uint32_t>(answer.data.size());
        if (io.ep0Write(answer.data.data(), length, answer.zeroPacket) < 0)
            failed(errno, "writing " + std::to_string(length) + " bytes to");
        break;
    }
    case Answer::Kind::StatusStage:
        if (io.ep0Read(nullptr, 0) < 0)
            failed(errno, "reading 0 bytes from");
        break;
    case Answer::Kind::Stall:
        // A failed stall is only logged and never reaches failed, so it never calls
        // controllerGone.
        if (const int result = io.ep0Stall(); result < 0) {
            const int error = errno;
            QN_LOG_ERROR("Error %d (%d) stalling EP0, %s", error, result, systemErrorText(error));
        }
        break;
    }
}

// An answer broken off by the stop is no failure.
void EndpointZeroAnswers::failed(int error, const std::string& action)
{
    if (error == EINTR && stopRequested)
        return;
    // ESHUTDOWN means the controller refused the answer, so controllerGone runs here on the answer
    // thread; any other error is only logged.
    if (error == ESHUTDOWN) {
        QN_LOG_INFO("Error %u %s ep0, %s", error, action.c_str(), systemErrorText(error));
        controllerGone();
    } else {
        QN_LOG_ERROR("Error %u %s ep0, %s", error, action.c_str(), systemErrorText(error));
    }
}
