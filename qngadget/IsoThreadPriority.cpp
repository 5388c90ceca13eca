/*
 * Puts the calling thread under SCHED_FIFO at kIsoThreadPriority and logs the first refusal once
 * per object.
 */
#include "qngadget/IsoThreadPriority.h"

#include <pthread.h>
#include <sched.h>

#include "app/Log.h"
#include "app/SystemErrorText.h"

int IsoThreadPriority::raiseCallingThread()
{
    sched_param parameters = {};
    parameters.sched_priority = kIsoThreadPriority;
    const int error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters);
    // exchange() lets only the first failing thread write the warning.
    if (error != 0 && !refusalLogged.exchange(true))
        QN_LOG_WARNING("Isochronous endpoints run at normal priority and may miss frames: real-time priority %d "
                       "refused, error %d (%s)",
                       kIsoThreadPriority, error, systemErrorText(error));
    return error;
}

void raiseIsoThreadPriority()
{
    // Being a function-local static, this one object, with its single logged refusal, serves the
    // whole process.
    static IsoThreadPriority process;
    process.raiseCallingThread();
}
