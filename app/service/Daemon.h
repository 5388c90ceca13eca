#pragma once
// Running as a daemon: leaving the terminal and the pid file.

#include <wx/string.h>

// The pid file of a daemon started as `programName` (the last path component is used).
wxString daemonPidFilePath(const wxString& programName);

// Forks (the parent exits with status 0), starts a new session, changes to "/", writes the
// pid file and puts /dev/null on the standard descriptors. False when the daemon cannot go
// on; the reason is on standard error.
bool becomeDaemon(const wxString& programName);

// Removes the pid file; a file that is already gone is not reported.
void removeDaemonPidFile(const wxString& programName);
