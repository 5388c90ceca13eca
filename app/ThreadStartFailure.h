#pragma once
// The one log line of a thread that the system would not give (see startThread), so that
// every such failure reads alike whatever the thread was for.

#include <wx/string.h>

#include "app/Log.h"
#include "app/SystemErrorText.h"
#include "app/ThreadStart.h"

// Logs "Cannot start the <what> thread, error <n> (<text>)"; `what` holds any context that
// tells the thread apart (the connection, the peer, the endpoint).
inline void logThreadStartFailure(const wxString& what, int error)
{
    QN_LOG_ERROR(kThreadStartFailure, what, error, systemErrorText(error));
}
