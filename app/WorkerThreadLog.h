#pragma once
// Log records of threads other than the main one, written when they are logged.
//
// The logging library keeps a record logged on any thread but the main one until the main
// thread next handles an event, and only then hands it to the log target. A daemon's log
// would then run late and out of order, and lose what is still held when the process dies.
// The client's log calls (app/Log.h) hand such a record here instead, and it goes straight
// to the target; the targets take their own lock.

#include <wx/log.h>

// Records of other threads go into `target` (the active log target, which must stay until
// stopRelayingWorkerLogs) from now on. Runs on the main thread.
void relayWorkerLogsTo(wxLog* target);

// Records of other threads go to standard error from now on; returns once no record is
// being written into the old target.
void stopRelayingWorkerLogs();

// Writes `text` at `level` into the relayed target at once, stamped now. Any thread; the
// client's log calls use it off the main thread.
void logOffMainThread(wxLogLevel level, const wxString& text, wxLogRecordInfo info);
