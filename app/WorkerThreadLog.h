#pragma once
// Log records of worker threads, written when they are logged.
//
// The logging library keeps a record logged on any thread but the main one until the main
// thread next handles an event, and only then hands it to the log target. A daemon's log
// would then run late and out of order, and lose what is still held when the process dies.
// Once relayed here, every thread the client starts (app/ThreadStart.h) hands its records
// straight to the target instead; the targets take their own lock.

#include <wx/log.h>

// Worker threads started from now on log straight into `target` (the active log target,
// which must stay until stopRelayingWorkerLogs). Runs on the main thread.
void relayWorkerLogsTo(wxLog* target);

// Records of worker threads that still log go to standard error from now on; returns once
// no record is being written into the old target.
void stopRelayingWorkerLogs();
