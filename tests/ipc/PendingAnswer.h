#pragma once
// The answer to a request that a channel thread is processing while this (the main) thread
// runs the events that answer it.

#include <future>
#include <wx/string.h>

namespace ipctest {

bool isReady(const std::future<wxString>& answer);
// Runs the events until the answer is there; "<no answer>" when it is not after 10 seconds.
wxString answerOf(std::future<wxString>& answer);

} // namespace ipctest
